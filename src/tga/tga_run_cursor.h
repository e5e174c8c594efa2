// Places in run-length packets (tga_runs.h), so that the pixels of a frame
// can be expanded piece by piece, from any place found once, out of packets
// held whole in memory or read from the frame's source a window at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tga/tga.h"
#include "tga/tga_source.h"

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

// A frame's packets seen through a window: `room` bytes at `window`, which
// hold `size` bytes of the packets from byte `start` of them on. With no
// source the window holds all of the packets (start 0). With one, the packets
// begin at byte `offset` of the source, and the window is refilled from it
// wherever a packet is not whole in it. A cursor's place (`at`) counts from
// the first byte of the packets either way.
struct tga_runStream {
    const tga_source* source;
    std::uint64_t offset;
    byte* window;
    std::size_t room; // more than TGA_PACKET_BYTES_MAX where there is a source
    std::size_t size;
    std::uint64_t start;
};

// The packets in `in` (`size` bytes) held whole.
tga_runStream tga_streamOf(const byte* in, std::size_t size);

// The packets from byte `offset` of `source` on, read into `window` (`room`
// bytes, more than TGA_PACKET_BYTES_MAX); nothing read yet.
tga_runStream tga_streamFrom(const tga_source* source, std::uint64_t offset, byte* window, std::size_t room);

// tga_markRuns through the window, from the first packet on, reading the
// packets once in order.
bool tga_markStream(tga_runStream* s, unsigned pixel_bytes, std::uint64_t total, const std::uint64_t* starts,
                    int count, tga_runCursor* marks);

// tga_expandFrom through the window: fewer pixels only where the packets
// end first (a source that reads short).
std::uint64_t tga_expandStream(tga_runStream* s, unsigned pixel_bytes, tga_runCursor* at, byte* out,
                               std::uint64_t count);
