// PNG frames (-png), decoded with libspng. Every standard kind is read: grey
// of 1, 2, 4, 8 and 16 bits, RGB of 8 and 16, palette of 1, 2, 4 and 8 bits,
// grey with alpha and RGBA of 8 and 16, interlaced or not; a tRNS chunk gives
// alpha (0 for its one colour in grey and RGB frames, its entries' alpha in
// palette frames). Colour-space chunks (gAMA, cHRM, sRGB, iCCP) are ignored:
// samples are taken as stored.
//
// A frame of 8 bits a sample or fewer is decoded into canvas pixels of 32
// bits (blue, green, red, straight alpha: what the TGA 2/32 decoder reads),
// 4 bytes a pixel, or, without alpha, of 24 bits (blue, green, red), samples
// of fewer bits scaled to 8 exactly (v x 255 / (2^depth - 1)); one of 16
// bits into 16-bit red, green, blue and alpha, 8 bytes a pixel. The canvas is a TGA, so a frame wider or taller than
// 65535 is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tga/tga.h"

// Whether quilmar was built with libspng and reads PNG frames.
bool png_supported();

// Whether `name` ends in ".png" in any letter case.
bool png_named(const char* name);

// What the start of a PNG file says of the frame.
struct png_probe {
    const char* refusal; // nullptr: a PNG quilmar reads; else why not, for the log
    std::uint32_t width, height;
    bool alpha;     // an alpha channel or a tRNS chunk
    bool samples16; // 16 bits a sample
    bool interlaced; // Adam7: its rows come in passes
};

// Reads the signature, IHDR and the chunks before the image data of the open
// PNG file `fd` (`size` bytes), checking their CRCs, with libspng's limits
// set as png_decode sets them.
png_probe png_probeFile(int fd, std::uint64_t size);

// Where a decoded frame goes: rows of width x 4 or 3 bytes at `first` (8
// bits a sample), or, for 16-bit samples, each row of width x 8 bytes split in two
// halves of width x 4 bytes, the first half at `first` + row x width x 4 and
// the second at `second` + row x width x 4: two slots of 4 bytes a pixel.
struct png_store {
    byte* first;
    byte* second;
};

// The bytes of one decoded row of a frame `width` pixels wide: 8 a pixel of
// 16-bit samples; of 8 bits, 4 with alpha, or 3 without (blue, green, red:
// an uncompressed 24-bit TGA row, which the sums add as it is).
inline std::size_t png_rowBytes(unsigned width, bool samples16, bool alpha)
{
    return std::size_t(width) * (samples16 ? 8 : alpha ? 4 : 3);
}

// Decodes the PNG file `fd` (`size` bytes) whole into `store`, which holds
// `width` x `height` pixels as png_store says, going through `row` (a
// png_rowBytes row) for split rows. The frame must still be `width` x
// `height` and of the sample depth `samples16` says. libspng's limits are
// set: the image size, chunk sizes and the cache of ancillary chunks.
// Returns 1 when the frame was decoded whole, its chunks through IEND read
// and checked, and it has alpha exactly when `alpha` says (what its probe
// found); 0 when it is not such a frame or is damaged or cut off (a CRC
// error, a bad zlib stream, a missing end): the store then holds anything.
int png_decode(int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16, bool alpha,
               png_store store, byte* row);

// A frame that is not interlaced, decoded row by row, top row first, into
// rows as png_decode stores them unsplit: png_rowBytes bytes each. Lives
// where its opener puts it, which must stay put until it is closed.
struct png_stream {
    int fd;
    std::uint64_t offset, size; // of the file, as it is read
};
struct png_rows {
    void* ctx; // the decoder; nullptr once closed
    png_stream stream;
    unsigned width, height, next_row;
    bool samples16, alpha;
};

// Opens the PNG file `fd` (`size` bytes) into `d`, with the checks and the
// limits of png_decode. Returns 1, or 0, `d` closed, when the frame is not
// such a frame or is interlaced.
int png_rowsOpen(png_rows* d, int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16,
                 bool alpha);

// Decodes the next `count` rows into `rows`, one after another. Returns 1, or
// 0 when the image data is damaged or cut off before their end.
int png_rowsNext(png_rows* d, byte* rows, unsigned count);

// After the last row: reads and checks the chunks through IEND. Returns 1
// when the frame is whole.
int png_rowsEnd(png_rows* d);

// Frees the decoder; closing twice is harmless.
void png_rowsClose(png_rows* d);
