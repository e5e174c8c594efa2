// Adding rows of canvas pixels with alpha into alpha-weighted sums, by the
// loop of each vector level.
#pragma once

#include "sums/vector_level.h"
#include "tga/tga.h"

// colour[3 x + k] += value(px[4 x + k]) x px[4 x + 3] for k < 3, and
// alpha[x] += px[4 x + 3], for x < width: px are canvas pixels (blue, green,
// red, alpha); value(c) is c, or with `linear` L[c] (linear_light.h). The
// caller keeps every word below 2^32. Runs the loop of `level`, which the
// processor has.
void alpha_addPixelsAt(vector_level level, bool linear, dword* colour, dword* alpha, const byte* px, unsigned width);

// alpha_addPixelsAt at the most this processor has.
void alpha_addPixels(bool linear, dword* colour, dword* alpha, const byte* px, unsigned width);
