// Grey, 8 bits: v becomes blue, green and red v, opaque.
#include "tga/tga_pixels.h"

int tga_unpackGrey8(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    for (std::size_t i = 0; i < count; i++, out += TGA_CANVAS_PIXEL_BYTES) {
        out[0] = out[1] = out[2] = stored[i];
        out[3] = 255;
    }
    return 1;
}
