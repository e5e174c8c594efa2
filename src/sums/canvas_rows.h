// Where a frame's stored rows go on the canvas, for the sums that add them.
#pragma once

#include <cstddef>

#include "frames/thread_scratch.h"
#include "tga/tga_decode.h"

// Hands the canvas bytes of stored rows [first, first + count) of a frame laid
// out as `l`, whose bytes are at `stored`, to add(at, bytes, n, take_back):
// n canvas bytes (blue, green, red of each pixel) that belong at canvas byte
// `at`. Canvas rows come in ascending order, so sums stream forward through
// memory whichever way the frame stores its rows. Rows whose stored bytes are
// canvas bytes go as they are; every other row goes through its decoder. When
// a row cannot be decoded, the rows handed before it in this call are handed
// again with take_back inverted, and the result is false. Decoded rows go
// through the calling thread's scratch.
template <class Add>
bool canvas_rows(const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back, Add&& add)
{
    const std::size_t row = 3ull * l.width;
    if (l.decoder->plain_bgr && !l.right_to_left) {
        if (l.top_first) {
            add(first * row, stored, count * row, take_back);
            return true;
        }
        for (unsigned i = count; i-- > 0;)
            add(std::size_t(tga_canvasRow(l, first + i)) * row, stored + i * row, row, take_back);
        return true;
    }
    const thread_scratch mine = scratch_mine();
    byte* const decoded = mine.decoded;
    byte* const bgr = mine.bgr;
    auto hand = [&](unsigned i, bool back) {
        for (unsigned x = 0; x < l.width; x++)
            for (int c = 0; c < 3; c++)
                bgr[3 * x + c] = decoded[TGA_CANVAS_PIXEL_BYTES * x + c];
        add(std::size_t(tga_canvasRow(l, first + i)) * row, bgr, row, back);
    };
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded)) {
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded))
                hand(i, !take_back);
            return false;
        }
        hand(i, take_back);
    }
    return true;
}
