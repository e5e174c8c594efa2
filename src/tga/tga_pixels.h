// The unpackers of the decoder table, one file each (tga_pixels_*.cpp); each
// has the contract of tga_unpacker in tga_decode.h.
#pragma once

#include "tga/tga_decode.h"

// 3 bytes: blue, green, red.
int tga_unpackBgr24(const byte* stored, std::size_t count, byte* out);
