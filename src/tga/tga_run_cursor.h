// Places in run-length packets (tga_runs.h), so that the pixels of a frame
// can be expanded piece by piece, from any place found once, out of packets
// held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tga/tga.h"

// The packet whose header byte is `at` bytes into the packets, of which the
// first `skip` pixels lie before the place.
struct tga_runCursor {
    std::size_t at;
    unsigned skip;
};

// Walks the packets in `in` (`in_size` bytes) of pixels of `pixel_bytes`
// bytes without expanding them, and returns whether they reach the last of
// `total` pixels as tga_expandRuns takes them (a packet that runs past the
// last pixel is cut there). Sets marks[i] to the place of pixel starts[i] for
// each of the `count` starts, which ascend; a start the packets do not reach
// is left as it was.
bool tga_markRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes, std::uint64_t total,
                  const std::uint64_t* starts, int count, tga_runCursor* marks);

// Expands `count` pixels from place *at on into `out` and moves *at past
// them. Returns the pixels written: fewer only where the packets end first.
// Never reads past in + in_size.
std::uint64_t tga_expandFrom(const byte* in, std::size_t in_size, unsigned pixel_bytes, tga_runCursor* at,
                             byte* out, std::uint64_t count);
