// Summing frames exactly and turning the sums into the average.
//
// The sums hold, for every canvas byte, its sum over the frames added, in two
// planes of 3 x pixels 16-bit words each in canvas order: a low plane and a
// high plane; a byte's sum is high x 32768 + low. A frame adds into the low
// plane only (half the memory traffic of 32-bit sums). After
// SUMS_FIRST_CARRY_FRAMES frames, and every SUMS_CARRY_FRAMES frames after
// that, the bits from 15 up move into the high plane, so a low word never
// exceeds 65535: a run of up to SUMS_FIRST_CARRY_FRAMES frames never touches
// the high plane's memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames/frame_reader.h"
#include "tga/tga.h"

enum { SUMS_FIRST_CARRY_FRAMES = 257, SUMS_CARRY_FRAMES = 128 };
static_assert(SUMS_FIRST_CARRY_FRAMES * 255 <= 65535 && 32767 + SUMS_CARRY_FRAMES * 255 <= 65535);

// Bytes of sums per canvas pixel.
enum { SUMS_BYTES_PER_PIXEL = 2 * 3 * sizeof(word) };

// The most frames whose sums stay exact: 2^31 / 255 frames of value 255.
enum { SUMS_FRAMES_MAX = 8421504 };

// Allocates zeroed sums for `pixels` canvas pixels, touching none of their
// memory, and forgets any frames added before. Returns 0 when the memory
// cannot be had.
int sums_allocate(std::uint64_t pixels);

// Frees the sums.
void sums_release();

// The consumer that adds every row of the frames imageLoad reads into the
// sums (frame_rows). The first frame accepted makes every band fault in its
// part of the sums, so no sums memory is touched before a frame is.
extern const frame_rows into_sums;

// Counts the frame whose rows into_sums has just received whole. Returns 1,
// or 0 when that makes more than SUMS_FRAMES_MAX frames: the sums are no
// longer exact and must not be finished.
int imageAverage();

// The number of frames counted by imageAverage.
int frames_averaged();

// Stores the rounded average of the sums into canvas on all bands; at least
// one frame has been averaged.
void canvasFinish();

// out[i] = (high[i] x 32768 + low[i]) / count rounded to nearest, halves up,
// for i < n; count > 0 and every sum at most 255 x count.
void average_bytes(byte* out, const word* low, const word* high, std::size_t n, dword count);

// The sums' words, both planes (2 x 3 x pixels), for checks.
const word* sums_words();

// out[i] = the sum of canvas byte at + i over the frames added, for i < n
// (canvas bytes: 3 x pixels, blue, green, red of each pixel in canvas order).
void sums_byteSums(std::size_t at, std::size_t n, dword* out);
