// Results as PNG files, encoded by libspng row by row.
#pragma once

#include <cstdint>

#include "output/result_rows.h"

// How the encoder compresses: the zlib level and strategy and libspng's
// filter choice (SPNG_FILTER_CHOICE_* bits).
struct png_compression {
    int level, strategy, filters;
};

// What quilmar writes with: chosen by measurement (docs/performance.md).
png_compression png_resultCompression();

// Writes `rows` to `fd` as a PNG of `depth` bits a sample (8 or 16),
// truecolour or, with rows.alpha, truecolour with alpha, not interlaced, no
// chunk but IHDR, IDAT and IEND. libspng writes through a callback onto fd;
// rows are asked for PNG_BLOCK_ROWS at a time, the next block filled behind
// (FILL_BEHIND) while the encoder takes one. Returns 1, or 0 with errno
// set when a write failed, or *message set to libspng's account of an error
// of its own.
enum { PNG_BLOCK_ROWS = 32 };
int png_writeResult(int fd, const result_rows& rows, int depth, png_compression how, const char** message);

// The memory png_writeResult takes for a result `width` pixels wide, at
// most: its two blocks of rows and a bound on libspng's and zlib's.
std::uint64_t png_writeBytes(unsigned width, bool alpha, int depth);
