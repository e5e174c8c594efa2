// Post-filters: in-place passes over the finished average.
//
// Each pass is handed the average: `pixels` pixels of 3 bytes (blue, green,
// red) at px, `width` pixels a row, top row first; pixel index i = y x width
// + x. The two blurs visit the
// pixels once by increasing index and write every new byte back at once, so
// the neighbours with a lower index (left, up, up-left, up-right) are read
// already filtered and the others not yet. Each channel is computed from the
// same channel of its neighbours only.
//
// Neighbours are found by pixel index alone: left i - 1, right i + 1, up
// i - width, down i + width, and the diagonals i -/+ width -/+ 1. Horizontal
// neighbours therefore run across row ends (the left neighbour of a row's
// first pixel is the last pixel of the row above). A neighbour whose index is
// below 0 or at or above width x height reads as the centre's own value
// before it is rewritten, so a uniform canvas stays uniform.
#pragma once

#include <cstdint>

#include "tga/tga.h"

// new centre = (centre + ((up + down + left + right) >> 2)) >> 1: the centre
// keeps half its weight, each edge neighbour gets an eighth.
void post_bilinearFilter(byte* px, unsigned width, std::uint64_t pixels);

// new centre = (centre + (sum of all eight neighbours >> 3)) >> 1: the centre
// keeps half its weight, each neighbour gets a sixteenth.
void post_trilinearFilter(byte* px, unsigned width, std::uint64_t pixels);

// Every pixel's three bytes become (red + green + blue) / 3, rounded down.
void post_gray(byte* px, unsigned width, std::uint64_t pixels);

// Runs the passes that are nonzero (the option flags), always in the order bilinear,
// trilinear, gray, each announced on standard output after it has run
// (" bilinear filter... ", " trilinear filter... ", " gray... ", no newline).
void post_filterStage(byte* px, unsigned width, std::uint64_t pixels, int bilinear, int trilinear, int gray);

// post_filterStage on `pixels` pixels of 16-bit samples at px (blue, green,
// red each, `width` pixels a row, in the same order): the same passes by the
// same integer formulas, in the same order and pixel order, announced alike.
void post_filterStage16(std::uint16_t* px, unsigned width, std::uint64_t pixels, int bilinear, int trilinear,
                        int gray);
