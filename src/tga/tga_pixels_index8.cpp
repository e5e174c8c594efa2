// Colour-mapped, 8 bits: an index into the frame's colour map.
#include "tga/tga_pixels.h"

#include <cstring>

int tga_unpackIndex8(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map)
{
    for (std::size_t i = 0; i < count; i++, out += TGA_CANVAS_PIXEL_BYTES) {
        unsigned index = stored[i];
        if (index < map->first || index >= map->end)
            return 0;
        std::memcpy(out, map->entries[index], TGA_CANVAS_PIXEL_BYTES);
    }
    return 1;
}
