// Summing frames without alpha in linear light (-linear) and turning the sums
// into the average.
//
// For every canvas byte (blue, green, red of each pixel in canvas order) the
// sums hold the sum of L of its value over the frames added (linear_light.h),
// one 32-bit word each: 12 bytes per pixel, like the 16-bit sums they stand
// in for. A frame adds at most 65535, so no carry is needed up to
// LINEAR_FRAMES_MAX frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames/frame_reader.h"
#include "quilmar/linear_light.h"
#include "tga/tga.h"

// Bytes of linear sums per canvas pixel.
enum { LINEAR_SUMS_BYTES_PER_PIXEL = 3 * sizeof(dword) };

// The most frames whose sums stay exact: 65535 x 65537 = 2^32 - 1.
enum { LINEAR_FRAMES_MAX = LINEAR_SUM32_FRAMES };

// Allocates zeroed sums for `pixels` canvas pixels, touching none of their
// memory, and forgets any frames added before. Returns 0 when the memory
// cannot be had.
int linear_allocate(std::uint64_t pixels);

// Frees the sums.
void linear_release();

// Whether the sums are allocated: the run averages in linear light.
bool linear_allocated();

// The consumer that adds L of every colour byte of the rows of frames without
// alpha into the sums (frame_rows). The first frame accepted makes every band
// fault in its part of the sums and of the frame buffers.
extern const frame_rows into_linear;

// Counts the frame whose rows into_linear has just received whole. Returns 1,
// or 0 when that makes more than LINEAR_FRAMES_MAX frames: the sums are no
// longer exact and must not be finished.
int linear_average();

// The number of frames counted by linear_average.
int linear_frames();

// Stores into canvas, on all bands, the byte whose L is nearest to the mean
// M = (sum + n / 2) / n of each canvas byte's sum over the n frames counted,
// the upper one on a tie. At least one frame has been counted.
void linear_finish();

// out[i] = the sum of L of canvas byte at + i over the frames added, for
// i < n.
void linear_byteSums(std::size_t at, std::size_t n, dword* out);
