// The loops of the 16-bit sums (sums_bytes.cpp) at a vector level the
// processor has; the sums run them at the most it has.
#pragma once

#include <cstddef>

#include "sums/vector_level.h"
#include "tga/tga.h"

// into[i] += from[i] for i < n, in 16-bit words that the caller keeps from
// wrapping.
void sums_addBytesAt(vector_level level, word* into, const byte* from, std::size_t n);

// The sums high[i] x 32768 + low[i] less from[i] for i < n, split again
// into high[i] and a low[i] below 32768.
void sums_takeBackBytesAt(vector_level level, word* low, word* high, const byte* from, std::size_t n);

// Moves the bits from 15 up of low[i] into high[i], for i < n.
void sums_carryBytesAt(vector_level level, word* low, word* high, std::size_t n);

// sums_averageBytes (sums.h) by the loop of `level`.
void sums_averageBytesAt(vector_level level, byte* out, const word* low, const word* high, std::size_t n, dword count);
