// The copies that expand run-length packets (tga_runs.h). Packets are short
// in most frames (a few pixels each), where a call to memcpy costs more than
// the copy: with the pixel size a constant these compile to a few moves.
#pragma once

#include <cstddef>
#include <cstring>

#include "tga/tga.h"

// Writes the pixel at `pixel` `n` times from `to` on.
template <unsigned SIZE>
inline void tga_repeatPixel(byte* to, const byte* pixel, std::size_t n)
{
    byte p[SIZE];
    std::memcpy(p, pixel, SIZE);
    for (std::size_t k = 0; k < n; k++, to += SIZE)
        std::memcpy(to, p, SIZE);
}

// Copies the `length` bytes of a raw packet's pixels.
inline void tga_copyRaw(byte* to, const byte* from, std::size_t length)
{
    if (length <= 64)
        for (std::size_t k = 0; k < length; k++)
            to[k] = from[k];
    else
        std::memcpy(to, from, length);
}
