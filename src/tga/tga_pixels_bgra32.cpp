// True-colour, 32 bits: blue, green, red, straight alpha, as the canvas
// pixel holds them.
#include "tga/tga_pixels.h"

#include <cstring>

int tga_unpackBgra32(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    if (count > 0)
        std::memcpy(out, stored, count * TGA_CANVAS_PIXEL_BYTES);
    return 1;
}
