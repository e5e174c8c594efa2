// The text of a number with six decimals, as printf's "%f" gives it, without
// the C library's conversion of a floating-point number, which costs a log
// line more than the rest of it.
#pragma once

#include <cstddef>

// Room for the longest text fixed_six writes, with its terminating zero.
enum { FIXED_SIX_BYTES = 32 };

// Writes `v` to `out` exactly as printf("%f", v) does in the default rounding
// mode, rounded to nearest with ties to even on its binary value, and returns
// the length; 0, writing nothing, for an infinity, a NaN or a magnitude of
// 2^63 or more, which are left to printf.
std::size_t fixed_six(float v, char out[FIXED_SIX_BYTES]);
