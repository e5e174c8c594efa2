// Reading a frame's pixel block with the bands of the pool and handing its
// rows to a consumer as they arrive.
#pragma once

#include "tga/tga.h"

// A frame's stored rows are read in chunks of as many whole rows as fit in
// this many bytes (at least one row): a chunk is still in the core's cache
// when the consumer uses it, and a read is long enough to cost little per byte.
enum { FRAME_CHUNK_BYTES = 128 * 1024 };

// What receives a frame's rows.
struct frame_rows {
    // Called on the calling thread once a frame has been accepted (its header
    // and its size), before any of its rows are read.
    void (*begin)(void* context, const tga_layout& layout);
    // Receives stored rows [first, first + count), whose bytes are at
    // `stored`, on the thread that read them. Chunks come in no fixed order,
    // several at a time, never two with the same rows. When the frame turns
    // out short after chunks were delivered, every delivered chunk is handed
    // back once with `take_back` set (its bytes still at `stored`).
    // Returns false when the rows cannot be decoded, having kept none of
    // them: the frame is then given up like one that came up short.
    bool (*rows)(void* context, const tga_layout& layout, unsigned first, unsigned count,
                 const byte* stored, bool take_back);
    void* context;
};

// Reads the pixel block of the open file `fd`, laid out as `layout`, into
// `buffer` (layout.pixel_bytes bytes, in stored order) with all bands of the
// pool: each band the stored rows that hold its canvas rows, a band that is
// done taking chunks from the back of slower ones; a frame that is not in the
// page cache is read by one thread in file order. Returns 1 when every byte was
// read and taken. Returns 0 when the file came up short or the consumer
// refused rows; every chunk it took has then been handed back.
int frame_read(int fd, const tga_layout& layout, byte* buffer, const frame_rows& into);
