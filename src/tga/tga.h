// The Truevision TGA file, the format of quilmar's frames and of its default
// result, and the process-wide named data of the run: the header records, the
// canvas size and the two pixel buffers. PNG frames (png/png_frame.h) and
// results of other formats (output/) are read and written elsewhere. Which
// kinds of TGA pixel data it reads is the decoder table's business
// (tga_decode.h): by default only data type 2 (uncompressed true-colour, "unmapped RGB") with 24
// bits per pixel; with -any also the colour-mapped, other true-colour, grey
// (1 and 8 bits, grey with alpha) and run-length encoded kinds.
//
// File layout. An 18-byte header; two-byte fields are stored low byte first.
//
//   offset size field
//        0    1 CharacterIdentificationField  length of the identification field
//        1    1 ColorMapType                  0: no colour map, 1: a map follows
//        2    1 ImageTypeCode                 1: colour-mapped, 2: true-colour, 3: grey;
//                                             + 8 (9, 10, 11): run-length encoded
//        3    2 ColorMapOrigin                index of the first stored map entry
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
// order blue, green, red. The other pixel kinds are described in
// tga_decode.h, run-length encoding in tga_runs.h.
//
// quilmar's output has the header 00 00 02 00 00 00 00 18 00 00 00 00 W W H H 18 20
// (entry size 24 although there is no map, descriptor 32: top row first, left
// to right) followed at once by the canvas pixels: 18 + 3 x W x H bytes.
// When an averaged frame had alpha, the output has 32 bits per pixel and the
// descriptor 40 (top row first, 8 alpha bits): the header
// 00 00 02 00 00 00 00 18 00 00 00 00 W W H H 20 28 and 18 + 4 x W x H bytes,
// each pixel blue, green, red, straight alpha.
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
// receives the finished average and is filtered and written; when the average
// has alpha, its last width x height bytes (canvas_alpha) hold the alpha of
// every pixel in the same order. image: the pixel block of the frame being
// read, in the order the frame stores it (up to 4 bytes per stored pixel).
extern byte* canvas;
extern byte* image;

// Canvas pixel count, in 64 bits: 65535 x 65535 does not fit in 32.
std::uint64_t canvas_pixels();

// The alpha plane of canvas: canvas + 3 x canvas_pixels().
byte* canvas_alpha();

// Descriptor bits that say how the rows are stored, and the attribute bits
// that count the alpha bits of each pixel.
enum { TGA_TOP_FIRST = 0x20, TGA_RIGHT_TO_LEFT = 0x10, TGA_ATTRIBUTE_BITS = 0x0F };

// Unpacks the 18 raw bytes into a header record.
void tga_unpackHeader(const byte raw[TGA_HEADER_SIZE], tga_header* h);

// Which kinds of frame are read: by default only uncompressed true-colour
// with 24 bits per pixel; with -any every kind of the decoder table.
enum tga_reading { TGA_READ_DEFAULT, TGA_READ_ANY };

// 1 when the header is one quilmar reads under `reading`: one whose kind the
// decoder table takes (tga_kindOf).
int tga_headerAcceptable(const tga_header* h, tga_reading reading);

// Builds the output header for a canvas of width x height, 24 bits per
// pixel, or 32 with 8 alpha bits when `with_alpha`.
void tga_outputHeader(byte raw[TGA_HEADER_SIZE], word width, word height, bool with_alpha);

struct tga_decoder;
struct tga_colorMap;

// Where a frame's pixels start and how they are stored.
struct tga_layout {
    std::uint64_t pixel_offset; // header + identification field + colour map
    std::uint64_t pixel_bytes;  // row_bytes x Height, once run-length packets are expanded
    std::uint64_t row_bytes;    // one stored row: stored_bits x Width rounded up to whole bytes
    unsigned width, height;
    bool top_first;             // descriptor bit 5
    bool right_to_left;         // descriptor bit 4
    const tga_decoder* decoder; // how a stored pixel becomes a canvas pixel; nullptr: refused
    bool run_length;            // the pixel data is run-length packets (types 9, 10, 11)
    bool alpha;                 // the canvas pixels carry alpha (32-bit pixels or map entries, grey with alpha)
    // The frame's colour map for colour-mapped kinds, loaded by whoever reads
    // the frame (tga_loadColorMap); nullptr until then.
    const tga_colorMap* map;
};

// The layout of a frame with header `h` under `reading`; its decoder is
// nullptr when the header is refused.
tga_layout tga_layoutOf(const tga_header* h, tga_reading reading);

// 1 when a file of `file_size` bytes holds everything of `l` that can be
// known from the header: the header, identification field and colour map,
// and for an uncompressed frame the whole pixel block. Run-length packets
// expand to at most 128 pixels each, so they take at least one header byte
// and one stored pixel for every 128 pixels; whether they really reach the
// last pixel shows only while they are expanded.
int tga_holdsPixels(const tga_layout& l, std::uint64_t file_size);
