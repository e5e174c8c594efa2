// Uncompressed true-colour, 24 bits: blue, green, red; no alpha.
#include "tga/tga_pixels.h"

int tga_unpackBgr24(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    for (std::size_t i = 0; i < count; i++, stored += 3, out += TGA_CANVAS_PIXEL_BYTES) {
        out[0] = stored[0];
        out[1] = stored[1];
        out[2] = stored[2];
        out[3] = 255;
    }
    return 1;
}
