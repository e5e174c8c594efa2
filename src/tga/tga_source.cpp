#include "tga/tga_source.h"

#include <cstring>

#include "tga/tga_runs.h"

int tga_readRuns(const tga_source& source, const tga_layout& layout, byte* input, std::size_t chunk_bytes,
                 byte* block)
{
    const unsigned size = layout.decoder->stored_bytes;
    const std::uint64_t total = std::uint64_t(layout.width) * layout.height;
    // The bytes of a packet that a chunk ends inside are carried to the
    // front of the buffer and the next chunk is read after them.
    std::uint64_t done = 0, at = layout.pixel_offset;
    std::size_t carried = 0;
    while (done < total) {
        std::uint64_t got = source.read(source.user, input + carried, chunk_bytes, at);
        if (got == 0)
            return 0;
        at += got;
        std::size_t have = carried + std::size_t(got);
        std::uint64_t written;
        std::size_t used = tga_expandRuns(input, have, size, block + done * size, total - done, &written);
        done += written;
        carried = have - used;
        std::memmove(input, input + used, carried);
    }
    return 1;
}

int tga_readColorMap(const tga_source& source, const tga_header& h, tga_colorMap* map)
{
    std::size_t n = tga_colorMapBytesUsed(&h);
    byte stored[256 * 4];
    if (source.read(source.user, stored, n, TGA_HEADER_SIZE + std::uint64_t(h.CharacterIdentificationField)) != n)
        return 0;
    tga_loadColorMap(&h, stored, map);
    return 1;
}
