// Grey with alpha, 16 bits: a grey byte v, then a straight alpha byte a,
// become blue, green and red v with alpha a.
#include "tga/tga_pixels.h"

int tga_unpackGreyAlpha(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    for (std::size_t i = 0; i < count; i++, stored += 2, out += TGA_CANVAS_PIXEL_BYTES) {
        out[0] = out[1] = out[2] = stored[0];
        out[3] = stored[1];
    }
    return 1;
}
