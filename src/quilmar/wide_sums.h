// Alpha-weighted sums for frames with alpha, and the average they give.
//
// For every canvas pixel the sums hold, over the frames added, the sum of
// colour x alpha of each colour channel and the sum of alpha, in canvas
// order: a plane of 3 x pixels colour sums (blue, green, red of each pixel)
// and a plane of pixels alpha sums. A frame adds 255 x 255 at most to a
// colour sum; wide_colour_sum also holds 16-bit colour values times alpha for
// every frame count the alpha sums accept.
#pragma once

#include <cstdint>

#include "quilmar/frame_reader.h"
#include "tga/tga.h"

typedef std::uint64_t wide_colour_sum;
typedef std::uint32_t wide_alpha_sum;

// Bytes of wide sums per canvas pixel.
enum { WIDE_SUMS_BYTES_PER_PIXEL = 3 * sizeof(wide_colour_sum) + sizeof(wide_alpha_sum) };

// The most frames whose alpha sums stay exact: (2^32 - 1) / 255.
enum { WIDE_FRAMES_MAX = 16843009 };

// Allocates zeroed sums for `pixels` canvas pixels, touching none of their
// memory, and forgets any frames added before. Returns 0 when the memory
// cannot be had.
int wide_allocate(std::uint64_t pixels);

// Frees the sums.
void wide_release();

// The consumer that adds every row of a frame with alpha into the wide sums
// (frame_rows): each stored row is decoded into canvas pixels and every
// pixel's colour times its alpha, and its alpha, are added. The first frame
// makes every band fault in its part of the sums.
extern const frame_rows into_wide;

// Counts the frame whose rows into_wide has just received whole. Returns 1,
// or 0 when that makes more than WIDE_FRAMES_MAX frames: the sums are no
// longer exact and must not be finished.
int wide_average();

// The number of frames counted by wide_average.
int wide_frames();

// Stores the average of the frames of both the wide sums and the 16-bit sums
// of accumulate.h (whose frames count as alpha 255) on all bands: into
// canvas, per colour channel sum(c x a) / sum(a) rounded to nearest, halves
// up, 0 where the sum of alpha is 0; into canvas_alpha(), the mean alpha
// sum(a) / frames rounded the same way. At least one frame has been averaged.
void wide_finish();

// out = (colour_sum + alpha_sum / 2) / alpha_sum, or 0 when alpha_sum is 0:
// one channel of the weighted average.
inline byte weighted_mean(std::uint64_t colour_sum, std::uint64_t alpha_sum)
{
    return alpha_sum == 0 ? 0 : byte((colour_sum + alpha_sum / 2) / alpha_sum);
}
