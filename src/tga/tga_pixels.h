// The unpackers of the decoder table, one file each (tga_pixels_*.cpp); each
// has the contract of tga_unpacker in tga_decode.h, and the stored pixel
// layouts are described there.
#pragma once

#include "tga/tga_decode.h"

// 3 bytes: blue, green, red.
int tga_unpackBgr24(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 4 bytes: blue, green, red, straight alpha.
int tga_unpackBgra32(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 2 bytes, a little-endian word of 5-bit blue, green, red and an ignored bit.
int tga_unpackBgr555(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 1 byte of grey.
int tga_unpackGrey8(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 2 bytes: grey, straight alpha.
int tga_unpackGreyAlpha(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 1 bit of grey, 8 pixels a byte from the most significant bit on.
int tga_unpackGrey1(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
// 1 byte, an index into `map`.
int tga_unpackIndex8(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);
