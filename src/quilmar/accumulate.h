// Summing frames exactly and turning the sums into the average.
#pragma once

#include <cstddef>

#include "tga/tga.h"

// The sum of every canvas byte over the frames added, in two planes of
// 3 x pixels words each in canvas order: the low plane `sums` and after it the
// high plane `sums + sums_plane()`; a byte's sum is high x 32768 + low. A frame
// adds into the low plane only (half the memory traffic of 32-bit sums);
// every SUMS_CARRY_FRAMES frames the bits from 15 up move into the high plane,
// so a low word never exceeds 32767 + SUMS_CARRY_FRAMES x 255. Zero at start;
// at most 8,421,504 frames of 255 fit (2^31 / 255).
extern word* sums;

enum { SUMS_CARRY_FRAMES = 128 };

// The number of words in one plane of sums: 3 x canvas pixels.
std::size_t sums_plane();

// The number of frames added into sums.
extern int averaged;

// Adds (or with `take_back`, subtracts again) the pixel rows [first, first +
// count) of a frame as stored in `pixels`, laid out as `layout`, of the size
// width x height, into the low plane `low` at their canvas rows.
void sum_rows(word* low, const byte* pixels, const tga_layout& layout, unsigned width,
              unsigned height, unsigned first, unsigned count, bool take_back);

// out[i] = (high[i] x 32768 + low[i]) / count rounded to nearest, halves up,
// for i < n; count > 0 and every sum at most 255 x count.
void average_bytes(byte* out, const word* low, const word* high, std::size_t n, dword count);

// Prepares the buffers for the frame run on all bands of the pool and has
// imageLoad hand every frame's rows to the sums as it reads them (image_rows).
void canvasStart();

// Counts the frame that imageLoad just accepted (its rows are in sums by now).
void imageAverage();

// Stores the rounded average of sums into canvas on all bands; averaged > 0.
void canvasFinish();
