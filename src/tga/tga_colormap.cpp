// Loading a colour-mapped frame's map.
#include "tga/tga_decode.h"

// Only entries whose index is below 256 can be reached by 8-bit indices.
static unsigned reachable_entries(const tga_header* h)
{
    if (h->ColorMapOrigin >= 256)
        return 0;
    unsigned room = 256u - h->ColorMapOrigin;
    return h->ColorMapLength < room ? h->ColorMapLength : room;
}

std::size_t tga_colorMapBytesUsed(const tga_header* h)
{
    tga_kind k = tga_kindOf(h, TGA_READ_ANY);
    if (!k.map_entries)
        return 0;
    return std::size_t(reachable_entries(h)) * k.map_entries->stored_bytes;
}

void tga_loadColorMap(const tga_header* h, const byte* stored, tga_colorMap* map)
{
    const tga_decoder* entries = tga_kindOf(h, TGA_READ_ANY).map_entries;
    unsigned n = reachable_entries(h);
    map->first = n == 0 ? 0 : h->ColorMapOrigin;
    map->end = map->first + n;
    entries->unpack(stored, n, map->entries[map->first], nullptr);
}
