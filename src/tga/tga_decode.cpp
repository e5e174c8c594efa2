#include "tga/tga_decode.h"

#include "tga/tga_pixels.h"

// One row per kind of pixel data that quilmar reads.
static const tga_decoder decoders[] = {
    {2, 24, 3, tga_unpackBgr24, true},
};

const tga_decoder* tga_decoderOf(const tga_header* h)
{
    for (const tga_decoder& d : decoders)
        if (d.image_type == h->ImageTypeCode && d.pixel_size == h->ImagePixelSize)
            return &d;
    return nullptr;
}

int tga_decodeRow(const tga_layout& l, const byte* stored, byte* out)
{
    if (!l.decoder->unpack(stored, l.width, out))
        return 0;
    if (l.right_to_left && l.width > 1) {
        byte* left = out;
        byte* right = out + TGA_CANVAS_PIXEL_BYTES * (std::size_t(l.width) - 1);
        for (; left < right; left += TGA_CANVAS_PIXEL_BYTES, right -= TGA_CANVAS_PIXEL_BYTES)
            for (int c = 0; c < TGA_CANVAS_PIXEL_BYTES; c++) {
                byte t = left[c];
                left[c] = right[c];
                right[c] = t;
            }
    }
    return 1;
}
