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

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tga/tga.h"

// The memory libspng decodes in, handed out by quilmar's allocator: what the
// run's buffers left of the memory weighed for the run, shared by every
// decoder of every thread. Any allocation past it fails, as does one the
// system refuses, and the frame's decode then reports png_result::no_memory.
struct png_memory {
    std::atomic<std::uint64_t> left{~std::uint64_t(0)};
    // A test's seam: how many allocations succeed before every later one
    // fails; negative: none is made to fail.
    std::atomic<std::int64_t> fail_after{-1};
    std::atomic<std::uint64_t> allocations{0}; // asked for so far, failed ones too
};

// What libspng takes to decode one frame `width` pixels wide with no
// ancillary chunk kept: its context, its read buffer, zlib's inflate state
// and window, and its rows. The buffers weigh it for each pool thread.
std::uint64_t png_decoderBytes(unsigned width);

// How a decode ended.
enum class png_result {
    whole,
    damaged,      // not such a frame, or damaged or cut off
    off_palette,  // a palette index past its palette's entries
    no_memory,    // libspng could not have the memory it asked for
};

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
    bool rgb16;     // 16-bit RGB without alpha: decoded as stored, 3 samples a pixel
    bool interlaced; // Adam7: its rows come in passes
    bool no_memory; // libspng could not have the memory to read it: no verdict on the frame
};

// Reads the signature, IHDR and the chunks before the image data of the open
// PNG file `fd` (`size` bytes), checking their CRCs, with libspng's limits
// set as png_decode sets them, its memory from `memory`.
png_probe png_probeFile(int fd, std::uint64_t size, png_memory* memory);

// Where a decoded frame goes: rows of width x 4 or 3 bytes at `first` (8
// bits a sample), or, for 16-bit samples, each row of png_rowBytes split in
// two halves, the first half at `first` + row x half and the second at
// `second` + row x half: two slots of 4 bytes a pixel (3 of them used by a
// frame of 16-bit RGB without alpha).
struct png_store {
    byte* first;
    byte* second;
};

// The bytes of one decoded row of a frame `width` pixels wide: of 16-bit
// samples 8 a pixel, or 6 of a frame of RGB without alpha (`rgb16`, red,
// green, blue, host order: the frame's own layout, which libspng decodes
// with the least work); of 8 bits, 4 with alpha, or 3 without (blue, green,
// red: an uncompressed 24-bit TGA row, which the sums add as it is).
inline std::size_t png_rowBytes(unsigned width, bool samples16, bool alpha, bool rgb16)
{
    return std::size_t(width) * (rgb16 ? 6 : samples16 ? 8 : alpha ? 4 : 3);
}

// Decodes the PNG file `fd` (`size` bytes) whole into `store`, which holds
// `width` x `height` pixels as png_store says, going through `row` (a
// png_rowBytes row) for split rows. The frame must still be `width` x
// `height`, of the sample depth `samples16` says, and 16-bit RGB without
// alpha exactly when `rgb16` says. libspng's limits are
// set: the image size, chunk sizes and the cache of ancillary chunks.
// Returns whole when the frame was decoded whole, its chunks through IEND
// read and checked, and it has alpha exactly when `alpha` says (what its
// probe found); damaged when it is not such a frame or is damaged or cut off
// (a CRC error in any chunk, a bad zlib stream, a missing end); off_palette
// when a pixel's palette index is past its palette; no_memory as png_memory
// says. Unless whole, the store then holds anything.
png_result png_decode(int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16, bool alpha,
                      bool rgb16, png_store store, byte* row, png_memory* memory);

// A frame that is not interlaced, decoded row by row, top row first, into
// rows as png_decode stores them unsplit: png_rowBytes bytes each. Lives
// where its opener puts it, which must stay put until it is closed.
struct png_stream {
    int fd;
    std::uint64_t offset, size; // of the file, as it is read
};
struct png_rows {
    void* ctx; // the decoder; nullptr once closed
    png_memory* memory;
    png_stream stream;
    unsigned width, height, next_row;
    bool samples16, alpha, rgb16;
    bool starved; // an allocation failed in the decoder
    // A palette frame is decoded as its indices, `depth` bits each, and
    // expanded here through its first `entries` colours (blue, green, red,
    // alpha), so that an index past them is seen.
    unsigned depth, entries; // entries 0: no palette frame
    byte colours[256][4];
};

// Opens the PNG file `fd` (`size` bytes) into `d`, with the checks and the
// limits of png_decode, its memory from `memory`. Returns whole, or another
// result, `d` closed, when the frame is not such a frame (damaged, which an
// interlaced frame is taken for) or libspng had no memory.
png_result png_rowsOpen(png_rows* d, int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16,
                        bool alpha, bool rgb16, png_memory* memory);

// Decodes the next `count` rows into `rows`, one after another. Returns
// whole, damaged when the image data is damaged or cut off before their end,
// off_palette or no_memory as png_decode does.
png_result png_rowsNext(png_rows* d, byte* rows, unsigned count);

// After the last row: reads and checks the chunks through IEND. Returns
// whole when the frame is whole.
png_result png_rowsEnd(png_rows* d);

// Frees the decoder; closing twice is harmless.
void png_rowsClose(png_rows* d);
