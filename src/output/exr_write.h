// Results as OpenEXR files, written by OpenEXRCore's C API.
#pragma once

#include <cstdint>

#include "output/result_rows.h"

// The zlib level of the ZIP chunks: chosen by measurement
// (docs/performance.md).
int exr_resultZipLevel();

// Writes `rows` to `fd` as a single-part scanline OpenEXR file of
// EXR_CHUNK_ROWS-row ZIP chunks in increasing y, channels R, G, B (and A
// with rows.alpha) of `depth` bits (16: half, 32: float), the samples as the
// rows give them. The library writes through a callback at the offsets it
// asks for; `stream_name` names the stream in its messages and is never
// opened. The pool's bands take the chunks one after another, each into one
// of its EXR_BAND_PIPELINES pipelines, fill and compress it, and write the
// chunks in order as each comes due. Returns 1, or 0 with errno set when a write failed, or
// *message set to the library's account of an error of its own.
enum { EXR_CHUNK_ROWS = 16, EXR_BAND_PIPELINES = 2 };
int exr_writeResult(int fd, const char* stream_name, const result_rows& rows, int depth, int zip_level,
                    const char** message);

// The memory exr_writeResult takes for a result `width` pixels wide on
// `bands` bands, at most: each pipeline's chunk of rows and the library's
// buffers for it (packed, compressed, scratch), zlib's state, and the
// chunk tables of a `height`-row image.
std::uint64_t exr_writeBytes(unsigned width, unsigned height, bool alpha, int depth, int bands);
