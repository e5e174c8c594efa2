// Summing frames exactly and turning the sums into the average.
#pragma once

#include <cstddef>

#include "tga/tga.h"

// One 32-bit sum per canvas byte (3 per pixel, canvas order), zero at start;
// at most 16,843,009 frames of 255 fit.
extern dword* sums;

// The number of frames added into sums.
extern int averaged;

// Adds canvas rows [y0, y1) of a frame whose pixel block `pixels` (in stored
// order) has layout `layout` and the size width x height into `into`.
void sum_rows(dword* into, const byte* pixels, const tga_layout& layout,
              unsigned width, unsigned height, unsigned y0, unsigned y1);

// out[i] = sums[i] / count rounded to nearest, halves up, for i < n; count > 0
// and every sum at most 255 x count.
void average_bytes(byte* out, const dword* in, std::size_t n, dword count);

// Adds image (laid out as tga_frame) into sums on all bands; counts the frame.
void imageAverage();

// Stores the rounded average of sums into canvas on all bands; averaged > 0.
void canvasFinish();
