// Grey, 1 bit: pixel i of the row is bit 7 - i % 8 of byte i / 8; set is
// white, clear black, both opaque.
#include "tga/tga_pixels.h"

int tga_unpackGrey1(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    for (std::size_t i = 0; i < count; i++, out += TGA_CANVAS_PIXEL_BYTES) {
        byte v = (stored[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
        out[0] = out[1] = out[2] = v;
        out[3] = 255;
    }
    return 1;
}
