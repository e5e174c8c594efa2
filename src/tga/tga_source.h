// Where the run-length and colour-map readers get a frame's bytes from: a
// read callback and its own data, so that the format code knows nothing of
// files, threads or buffers of the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tga/tga.h"
#include "tga/tga_decode.h"

// Reads up to `length` bytes of the frame at byte `offset` into `dest` and
// returns how many it read: fewer only at the end of the frame or on error.
typedef std::uint64_t (*tga_read_fn)(void* user, byte* dest, std::uint64_t length, std::uint64_t offset);

struct tga_source {
    tga_read_fn read;
    void* user;
};

// Reads the run-length packets of a frame laid out as `layout` (a run-length
// kind) from `source` in chunks of `chunk_bytes`, into `input` (chunk_bytes +
// TGA_PACKET_BYTES_MAX bytes, which a packet cut by a chunk's end is carried
// in), and expands them into `block` (layout.pixel_bytes bytes): the pixel
// block in stored order. Returns 1, or 0 when the packets or the frame end
// before the last pixel.
int tga_readRuns(const tga_source& source, const tga_layout& layout, byte* input, std::size_t chunk_bytes,
                 byte* block);

// Reads the part of the colour map of a frame with header `h` (a
// colour-mapped kind) that 8-bit indices reach into `map`. Returns 0 when the
// frame ends first.
int tga_readColorMap(const tga_source& source, const tga_header& h, tga_colorMap* map);
