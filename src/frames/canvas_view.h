// The canvas as the layers below the run control take it: its size and the
// two pixel buffers, handed to them by whoever owns the buffers, so that none
// of them reads a process-wide name and a run could average onto a canvas of
// its own.
#pragma once

#include <cstdint>

#include "tga/tga.h"

// `result` holds width x height pixels of 3 bytes (blue, green, red), top row
// first, left to right; when the average has alpha the width x height bytes
// after them (result_alpha) hold each pixel's alpha in the same order.
// `frame` is the frame buffer the frames' pixel blocks are read into, in the
// order each frame stores them. Each buffer has 4 bytes a pixel. The view
// does not own them: they outlive every use of it.
struct canvas_view {
    unsigned width = 0, height = 0;
    byte* result = nullptr;
    byte* frame = nullptr;

    // In 64 bits: 65535 x 65535 does not fit in 32.
    std::uint64_t pixels() const { return std::uint64_t(width) * height; }
    byte* result_alpha() const { return result + 3 * pixels(); }
};
