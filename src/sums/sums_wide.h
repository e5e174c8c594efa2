// The loop that adds rows of 16-bit samples into the sums in 16-bit units
// (sums_wide.cpp) at a vector level the processor has; the sums run it at
// the most it has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sums/vector_level.h"
#include "tga/tga.h"

// For each of `width` pixels of 16-bit samples at `stored`, host order,
// `samples` a pixel (3: red, green, blue, alpha 65535; 4: and alpha a):
// colour[3x + k] += u x a for blue, green and red (k = 0, 1, 2) and
// alpha[x] += a, or, with `take_back`, the same taken out.
void sums_addUnitsAt(vector_level level, std::uint64_t* colour, std::uint32_t* alpha, const byte* stored,
                     std::size_t width, unsigned samples, bool take_back);
