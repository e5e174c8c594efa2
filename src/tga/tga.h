// The one image format quilmar knows: the Truevision TGA file. Which kinds of
// pixel data it reads is the decoder table's business (tga_decode.h); by
// default data type 2 (uncompressed true-colour, "unmapped RGB"), 24 bits per
// pixel.
//
// File layout. An 18-byte header; two-byte fields are stored low byte first.
//
//   offset size field
//        0    1 CharacterIdentificationField  length of the identification field
//        1    1 ColorMapType                  0: no colour map, 1: a map follows
//        2    1 ImageTypeCode                 2: uncompressed true-colour
//        3    2 ColorMapOrigin                first colour map entry
//        5    2 ColorMapLength                number of colour map entries
//        7    1 ColorMapEntrySize             bits per colour map entry
//        8    2 XOrigin
//       10    2 YOrigin
//       12    2 Width                         pixels per row
//       14    2 Height                        number of rows
//       16    1 ImagePixelSize                bits per pixel
//       17    1 ImageDescriptorByte           bit 5: first stored row is the top row
//                                             bit 4: each stored row runs right to left
//                                             bits 0-3: attribute bits, ignored
//
// Then the identification field (CharacterIdentificationField bytes), then the
// colour map when ColorMapType is 1 (ColorMapLength entries of
// ceil(ColorMapEntrySize / 8) bytes each), then the pixel data: Width x Height
// stored pixels, row after row; for type 2 with 24 bits 3 bytes each in the
// order blue, green, red.
//
// quilmar's output has the header 00 00 02 00 00 00 00 18 00 00 00 00 W W H H 18 20
// (entry size 24 although there is no map, descriptor 32: top row first, left
// to right) followed at once by the canvas pixels: 18 + 3 x W x H bytes.
#pragma once

#include <cstdint>

typedef std::uint8_t byte;
typedef std::uint16_t word;
typedef std::uint32_t dword;

struct tga_header {
    byte CharacterIdentificationField;
    byte ColorMapType;
    byte ImageTypeCode;
    word ColorMapOrigin;
    word ColorMapLength;
    byte ColorMapEntrySize;
    word XOrigin;
    word YOrigin;
    word Width;
    word Height;
    byte ImagePixelSize;
    byte ImageDescriptorByte;
};

enum { TGA_HEADER_SIZE = 18 };

// The header of the file read most recently, and its identification field as
// text ended by a NUL.
extern tga_header tgah;
extern byte tgaheader[TGA_HEADER_SIZE];
extern char CIF[256];

// Only Width and Height are used: the canvas size, 0 x 0 until the probe.
extern tga_header canvas_tgah;

// Pixel buffers, width x height pixels of 3 bytes (blue, green, red), each
// allocated with 4 bytes per pixel. canvas: top row first, left to right; it
// receives the finished average and is filtered and written. image: the pixel
// block of the frame being read, in the order the frame stores it.
extern byte* canvas;
extern byte* image;

// Canvas pixel count, in 64 bits: 65535 x 65535 does not fit in 32.
std::uint64_t canvas_pixels();

// Descriptor bits that say how the rows are stored.
enum { TGA_TOP_FIRST = 0x20, TGA_RIGHT_TO_LEFT = 0x10 };

// Unpacks the 18 raw bytes into a header record.
void tga_unpackHeader(const byte raw[TGA_HEADER_SIZE], tga_header* h);

// 1 when the header is one quilmar reads: one that a decoder of
// tga_decode.h takes (type 2, 24 bits per pixel).
int tga_headerAcceptable(const tga_header* h);

// Builds the output header for a canvas of width x height.
void tga_outputHeader(byte raw[TGA_HEADER_SIZE], word width, word height);

struct tga_decoder;

// Where a frame's pixels start and how they are stored.
struct tga_layout {
    std::uint64_t pixel_offset; // header + identification field + colour map
    std::uint64_t pixel_bytes;  // stored_bytes x Width x Height
    std::uint64_t row_bytes;    // stored_bytes x Width: one stored row
    unsigned width, height;
    bool top_first;             // descriptor bit 5
    bool right_to_left;         // descriptor bit 4
    const tga_decoder* decoder; // how a stored pixel becomes a canvas pixel; nullptr: refused
};

// The layout of a frame with header `h`; its decoder is nullptr when no
// decoder takes the header.
tga_layout tga_layoutOf(const tga_header* h);

// 1 when a file of `file_size` bytes holds the whole pixel block of `l`.
int tga_holdsPixels(const tga_layout& l, std::uint64_t file_size);
