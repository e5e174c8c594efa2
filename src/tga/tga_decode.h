// Decoding a frame's stored pixels into canvas pixels.
//
// Every kind of stored pixel that quilmar reads has one decoder, a row of the
// table in tga_decode.cpp, with its unpacker in a file of its own
// (tga_pixels_*.cpp). A decoder turns stored pixels, as many bits each as
// the kind stores, into canvas pixels of TGA_CANVAS_PIXEL_BYTES: blue, green,
// red, alpha (255 for kinds without alpha). Where the rows go (descriptor
// bits 5 and 4) is the layout's business, not the decoder's; run-length
// packets are expanded into stored pixels first (tga_runs.h).
//
// Stored pixel kinds, by ImageTypeCode without its run-length bit (8) and
// ImagePixelSize:
//   2 (true-colour), 24 bits: blue, green, red bytes.
//   2, 32 bits: blue, green, red, alpha bytes; the alpha is straight (the
//      colour is not multiplied by it), whatever descriptor bits 0-3 say.
//   2, 15 or 16 bits: one little-endian word, blue in bits 0-4, green in
//      5-9, red in 10-14; bit 15 (the attribute bit) is ignored, so the pixel
//      is opaque. A 5-bit channel c becomes c x 255 / 31, rounded down.
//   3 (grey), 8 bits: one byte v, the canvas pixel v, v, v.
//   3, 16 bits: a grey byte v, then a straight alpha byte a: v, v, v, a.
//   3, 1 bit: 8 pixels a byte, the most significant bit first, each stored
//      row padded to a whole byte; a set bit is white (255, 255, 255), a
//      clear one black. There is no run-length form of it (type 11 with 1
//      bit is refused): no producer writes one, and whether a packet would
//      count bits or bytes is not settled.
//   1 (colour-mapped), 8 bits: one byte, an index into the frame's colour
//      map (ColorMapType 1), whose entries are stored as the true-colour
//      pixels of ColorMapEntrySize bits (15, 16, 24 or 32) are. ColorMapOrigin
//      is the index of the first stored entry: an index below it, or at or
//      after ColorMapOrigin + ColorMapLength, is outside the map.
//
// A newcomer adding a stored pixel kind adds its unpacker in a file
// tga_pixels_NAME.cpp, declares it in tga_pixels.h and adds one row to the
// table in tga_decode.cpp.
#pragma once

#include <cstddef>

#include "tga/tga.h"

enum { TGA_CANVAS_PIXEL_BYTES = 4 };

// The image type families (ImageTypeCode without TGA_RUN_LENGTH).
enum { TGA_MAPPED = 1, TGA_TRUE_COLOUR = 2, TGA_GREY = 3, TGA_RUN_LENGTH = 8 };

// The entries of a frame's colour map that 8-bit indices can reach, as
// canvas pixels.
struct tga_colorMap {
    byte entries[256][TGA_CANVAS_PIXEL_BYTES]; // by index
    unsigned first, end;                       // indices [first, end) are in the map; end <= 256
};

// Turns `count` stored pixels at `stored`, the start of a stored row or of
// run-length expanded pixels, into `count` canvas pixels at
// `out`. `map` is the frame's colour map for colour-mapped kinds and is not
// read by the others. Returns 1, or 0 when a pixel has no colour (an index
// outside the map: the frame is skipped); `out` may then hold anything.
typedef int (*tga_unpacker)(const byte* stored, std::size_t count, byte* out, const tga_colorMap* map);

struct tga_decoder {
    byte family;           // ImageTypeCode without TGA_RUN_LENGTH it decodes
    byte pixel_size;       // ImagePixelSize it decodes
    unsigned stored_bytes; // bytes of one stored pixel; 0 where several pixels share a byte
    unsigned stored_bits;  // bits of one stored pixel; a stored row takes ceil(stored_bits x Width / 8) bytes
    tga_unpacker unpack;
    bool alpha;            // its canvas pixels carry alpha (colour-mapped: see the map's entries)
    // The stored bytes are the canvas pixel's blue, green and red as they
    // are, no alpha: rows can be summed straight from the file's bytes.
    bool plain_bgr;
    bool by_default;       // read without -any (when not run-length encoded)
};

// What the decoder table makes of a header.
struct tga_kind {
    const tga_decoder* decoder;     // nullptr: refused
    bool run_length;                // types 9, 10 and 11
    bool alpha;                     // canvas pixels carry alpha
    const tga_decoder* map_entries; // colour-mapped: how the map's entries are stored; else nullptr
};

// The kind of frames with header `h` under `reading`. Under TGA_READ_DEFAULT
// only uncompressed kinds marked by_default are taken. Under TGA_READ_ANY:
// types 1 and 9 with 8-bit indices, ColorMapType 1 and map entries of 15,
// 16, 24 or 32 bits; types 2 and 10 with 15, 16, 24 or 32 bits; types 3 and
// 11 with 8 or 16 bits; type 3 with 1 bit. Every other header is refused.
tga_kind tga_kindOf(const tga_header* h, tga_reading reading);

// The decoder for frames with header `h` under `reading`, or nullptr when
// quilmar does not read them (tga_kindOf(h, reading).decoder).
const tga_decoder* tga_decoderOf(const tga_header* h, tga_reading reading);

// Bytes at the start of a colour-mapped frame's stored map (right after its
// identification field) that hold the entries 8-bit indices can reach; 0
// when `h` is not of a colour-mapped kind under TGA_READ_ANY.
std::size_t tga_colorMapBytesUsed(const tga_header* h);

// Fills `map` from the first tga_colorMapBytesUsed(h) bytes of the stored map
// of a colour-mapped frame with header `h` (a kind under TGA_READ_ANY).
void tga_loadColorMap(const tga_header* h, const byte* stored, tga_colorMap* map);

// Decodes stored row `stored` of a frame laid out as `l` into the canvas
// pixels of its canvas row, left to right (reversed when the frame stores
// rows right to left). `out` holds l.width canvas pixels. Returns the
// unpacker's verdict.
int tga_decodeRow(const tga_layout& l, const byte* stored, byte* out);

// The canvas row (0: top) of stored row `stored_row` of a frame laid out as `l`.
inline unsigned tga_canvasRow(const tga_layout& l, unsigned stored_row)
{
    return l.top_first ? stored_row : l.height - 1 - stored_row;
}
