// The result image as a file writer takes it: a block of rows at a time,
// in the sample layout of its format, never all of it at once.
#pragma once

#include <cstddef>
#include <cstdint>

enum result_layout {
    LAYOUT_BYTES, // 8-bit samples
    LAYOUT_UNITS, // 16-bit samples, big-endian, as PNG stores them
    LAYOUT_HALF,  // binary16 bits, host order
    LAYOUT_FLOAT, // binary32 bits, host order
};

// Bytes a sample of `layout`.
inline unsigned result_sampleBytes(result_layout layout)
{
    return layout == LAYOUT_BYTES ? 1 : layout == LAYOUT_FLOAT ? 4 : 2;
}

struct result_rows {
    unsigned width, height;
    bool alpha; // samples red, green, blue and alpha a pixel; else no alpha
    // Fills rows [first, first + count) of the result, top row first, one
    // after another into `out`, each `width` pixels of red, green, blue (and
    // alpha) samples in `layout`. With `on_bands`, from the writer's thread,
    // the work is shared by the pool's bands; without, it is all done on the
    // calling thread, which may be one of those bands.
    void (*fill)(void* context, result_layout layout, unsigned first, unsigned count, void* out, bool on_bands);
    void* context;
};

// Bytes of one row of `rows` in `layout`.
inline std::size_t result_rowBytes(const result_rows& rows, result_layout layout)
{
    return std::size_t(rows.width) * (rows.alpha ? 4 : 3) * result_sampleBytes(layout);
}
