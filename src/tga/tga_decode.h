// Decoding a frame's stored pixels into canvas pixels.
//
// Every kind of pixel data that quilmar reads has one decoder, a row of the
// table in tga_decode.cpp, with its unpacker in a file of its own
// (tga_pixels_*.cpp). A decoder turns stored pixels, as many bytes each as
// the kind stores, into canvas pixels of TGA_CANVAS_PIXEL_BYTES: blue, green,
// red, alpha (255 for kinds without alpha). Where the rows go (descriptor
// bits 5 and 4) is the layout's business, not the decoder's.
#pragma once

#include <cstddef>

#include "tga/tga.h"

enum { TGA_CANVAS_PIXEL_BYTES = 4 };

// Turns `count` stored pixels at `stored` into `count` canvas pixels at
// `out`. Returns 1, or 0 when a pixel has no colour (the frame is skipped).
typedef int (*tga_unpacker)(const byte* stored, std::size_t count, byte* out);

struct tga_decoder {
    byte image_type;      // ImageTypeCode it decodes
    byte pixel_size;      // ImagePixelSize it decodes
    unsigned stored_bytes; // bytes of one stored pixel
    tga_unpacker unpack;
    // The stored bytes are the canvas pixel's blue, green and red as they
    // are, no alpha: rows can be summed straight from the file's bytes.
    bool plain_bgr;
};

// The decoder for frames with header `h`, or nullptr when quilmar does not
// read them.
const tga_decoder* tga_decoderOf(const tga_header* h);

// Decodes stored row `stored` of a frame laid out as `l` into the canvas
// pixels of its canvas row, left to right (reversed when the frame stores
// rows right to left). `out` holds l.width canvas pixels. Returns the
// unpacker's verdict.
int tga_decodeRow(const tga_layout& l, const byte* stored, byte* out);

// The canvas row (0: top) of stored row `stored_row` of a frame laid out as `l`.
inline unsigned tga_canvasRow(const tga_layout& l, unsigned stored_row)
{
    return l.top_first ? stored_row : l.height - 1 - stored_row;
}
