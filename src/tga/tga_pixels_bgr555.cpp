// True-colour, 15 or 16 bits: a little-endian word, blue bits 0-4, green
// 5-9, red 10-14; the attribute bit 15 is ignored, so the pixel is opaque.
#include "tga/tga_pixels.h"

namespace {

// c x 255 / 31 rounded down, for every 5-bit c.
struct five_bit_levels {
    byte of[32];
    constexpr five_bit_levels() : of()
    {
        for (unsigned c = 0; c < 32; c++)
            of[c] = byte(c * 255 / 31);
    }
};

constexpr five_bit_levels levels;

} // namespace

int tga_unpackBgr555(const byte* stored, std::size_t count, byte* out, const tga_colorMap*)
{
    for (std::size_t i = 0; i < count; i++, stored += 2, out += TGA_CANVAS_PIXEL_BYTES) {
        unsigned w = stored[0] | unsigned(stored[1]) << 8;
        out[0] = levels.of[w & 31];
        out[1] = levels.of[(w >> 5) & 31];
        out[2] = levels.of[(w >> 10) & 31];
        out[3] = 255;
    }
    return 1;
}
