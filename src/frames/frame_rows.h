// What the frame reader hands the rows of the frames it reads to, and the
// sizes of what it hands over.
#pragma once

#include "frames/frame_layout.h"
#include "platform/band_workers.h"

// A frame's stored rows are read in chunks of as many whole rows as fit in
// this many bytes (at least one row): a chunk is still in the core's cache
// when the consumer uses it, and a read is long enough to cost little per byte.
// A build may set it smaller, so that frames of a few rows span several
// chunks a band.
#ifndef QUILMAR_FRAME_CHUNK_BYTES
#define QUILMAR_FRAME_CHUNK_BYTES (128 * 1024)
#endif
enum { FRAME_CHUNK_BYTES = QUILMAR_FRAME_CHUNK_BYTES };

// The stored rows of a frame laid out as `l` per chunk: as many whole rows
// as fit FRAME_CHUNK_BYTES, at least one. Rows of no bytes (a frame 0 pixels
// wide) fit any number: a band of them is one chunk.
inline unsigned frame_chunkRows(const frame_layout& l)
{
    return l.row_bytes == 0 ? 65535u
        : l.row_bytes >= FRAME_CHUNK_BYTES ? 1u
                                           : unsigned(FRAME_CHUNK_BYTES / l.row_bytes);
}

// The stored rows [first, first + count) that hold band `band`'s canvas rows
// (band_rows) of a frame laid out as `l`: a frame stored bottom row first
// holds the top band in its last rows.
struct stored_band {
    unsigned first, count;
};

inline stored_band frame_storedBand(const frame_layout& l, int band, int band_count)
{
    unsigned y0, y1;
    band_rows(band, band_count, l.height, &y0, &y1);
    return {l.top_first ? y0 : l.height - y1, y1 - y0};
}

// The key by which a consumer picks the sums a frame goes to, and nothing
// else: whether the frame has alpha and whether its samples are 16 bits. A consumer's begin called for one frame of a kind serves every frame
// of that kind, which the batch relies on to hand rows over before begin is
// called for each frame.
enum { FRAME_KIND_ALPHA = 1, FRAME_KIND_SAMPLES16 = 2, FRAME_KINDS = 4 };

inline int frame_kind(const frame_layout& l)
{
    return (l.alpha ? FRAME_KIND_ALPHA : 0) | (l.samples16 ? FRAME_KIND_SAMPLES16 : 0);
}

// Frames being read at once: a band runs at most FRAMES_IN_FLIGHT - 1
// frames ahead of the slowest. A frame read into a frame buffer keeps it for
// its whole pixel block until every band is done with it, since a frame
// given up is taken back from those bytes; there are FRAME_BUFFERS, so such
// frames are at most that many in flight. A leased frame needs none.
enum { FRAMES_IN_FLIGHT = 8, FRAME_BUFFERS = 2 };

// What receives the frames' rows.
struct frame_rows {
    // Called on the calling thread once a frame has been accepted, before it
    // is submitted.
    void (*begin)(void* context, const frame_layout& layout);
    // Receives stored rows [first, first + count) of a frame, whose bytes are
    // at `stored`, on the thread that read them. Several calls run at once,
    // never two for the same canvas rows, and the rows of one band always come
    // from the same thread. When the frame is given up, every chunk delivered
    // is handed back once with `take_back` set (the same bytes at `stored`,
    // which need not be where they were delivered from), by the same band,
    // possibly after that band has delivered rows of the next frame. Returns
    // false when the rows cannot be decoded, having kept none of them: the
    // frame is then given up.
    bool (*rows)(void* context, const frame_layout& layout, unsigned first, unsigned count,
                 const byte* stored, bool take_back);
    // Called on band `band`'s thread each time it has finished its share of a
    // frame, before it delivers rows of the next; its canvas rows are
    // band_rows(band, band_count, height).
    void (*band_done)(void* context, int band, int band_count);
    void* context;
};
