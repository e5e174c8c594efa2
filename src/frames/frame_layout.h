// How a frame's stored rows are laid out, whatever the format of its file.
#pragma once

#include "tga/tga.h"

// A TGA frame's layout is its tga_layout as it stands. A PNG frame
// (png_frame.h) is decoded whole before its rows are handed over, top row
// first, with pixel_offset 0; its stored rows are described as those of the
// TGA 2/32 frame (2/24 without alpha) whose decoder reads them, or, with
// samples16, as rows of 8 bytes a pixel (6 with rgb16).
struct frame_layout : tga_layout {
    bool png = false;
    // Stored rows of 16-bit samples: red, green, blue, alpha, each a word
    // in host order (alpha 65535 for frames without alpha).
    bool samples16 = false;
    // Of samples16: red, green and blue alone, 6 bytes a pixel, as a PNG
    // frame of 16-bit RGB without tRNS stores them (alpha 65535).
    bool rgb16 = false;
    // A PNG frame interlaced (Adam7), whose rows come in passes.
    bool interlaced = false;
    // A frame submitted to be taken back whole: the consumer subtracts the
    // rows it is handed, and adds back those handed back if it is given up.
    bool take_back = false;
};

// The layout of a TGA frame laid out as `l`.
inline frame_layout frame_layoutOf(const tga_layout& l)
{
    frame_layout f;
    static_cast<tga_layout&>(f) = l;
    return f;
}
