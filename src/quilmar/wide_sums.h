// Alpha-weighted sums for frames with alpha, and the average they give.
//
// For every canvas pixel the sums hold, over the frames added, the sum of
// colour x alpha of each colour channel and the sum of alpha, in canvas
// order. The colour sums (blue, green, red of each pixel) are kept like the
// 16-bit sums, in two planes of 3 x pixels words: a frame adds into the low
// plane only, and every WIDE_CARRY_FRAMES frames each band moves the bits
// from 31 up into the high plane, so a colour sum is high x 2^31 + low. The
// alpha sums are one plane of pixels words.
//
// A frame adds at most 255 x 255 to a colour sum: after a carry a low word is
// below 2^31, and WIDE_CARRY_FRAMES such frames keep it below 2^32. Colour
// values of 16 bits times alpha (at most 65535 x 255 a frame) need a carry
// every 128 frames; the high words hold either for every frame count the
// alpha sums accept.
//
// In linear light (-linear) a colour sum is that of L of the byte times alpha
// (linear_light.h), at most 65535 x 255 a frame, under 2^24: each band moves
// the bits from 24 up into the high plane every LINEAR_WEIGHTED_CARRY_FRAMES
// frames, and a colour sum is high x 2^24 + low.
#pragma once

#include <cstdint>

#include "frames/frame_reader.h"
#include "tga/tga.h"

typedef std::uint32_t wide_word;

enum { WIDE_CARRY_FRAMES = 32768 };

// Bytes of wide sums per canvas pixel.
enum { WIDE_SUMS_BYTES_PER_PIXEL = (2 * 3 + 1) * sizeof(wide_word) };

// The most frames whose alpha sums stay exact: (2^32 - 1) / 255.
enum { WIDE_FRAMES_MAX = 16843009 };

// Allocates zeroed sums for `pixels` canvas pixels, touching none of their
// memory, and forgets any frames added before; with `in_linear_light` the
// colours are summed in linear light and the frames without alpha are those
// of linear_sums.h. Returns 0 when the memory cannot be had.
int wide_allocate(std::uint64_t pixels, bool in_linear_light = false);

// Frees the sums.
void wide_release();

// The consumer that adds every row of a frame with alpha into the wide sums
// (frame_rows): each stored row is decoded into canvas pixels and every
// pixel's colour times its alpha, and its alpha, are added. The first frame
// makes every band fault in its part of the sums. Its band_done carries a
// band's rows every WIDE_CARRY_FRAMES frames the band has seen, of whatever
// kind: call it for every frame.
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
// up, 0 where the sum of alpha is 0 (in linear light: the byte whose L is
// nearest to M = (sum(L x a) + sum(a) / 2) / sum(a), the upper one on a tie,
// with the frames of linear_sums.h in place of the 16-bit sums); into canvas_alpha(), the mean alpha
// sum(a) / frames rounded the same way. At least one frame has been averaged.
void wide_finish();

// out = (colour_sum + alpha_sum / 2) / alpha_sum, or 0 when alpha_sum is 0:
// one channel of the weighted average.
inline byte weighted_mean(std::uint64_t colour_sum, std::uint64_t alpha_sum)
{
    return alpha_sum == 0 ? 0 : byte((colour_sum + alpha_sum / 2) / alpha_sum);
}
