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

// How result_rows::fill shares the work.
enum result_fill {
    FILL_HERE,     // all on the calling thread, which may be one of the bands
    FILL_ON_BANDS, // from the writer's thread, shared by the pool's bands
    // From the writer's thread: started on the pool's bands but the caller's
    // and returned at once, so that the writer goes on with its own work;
    // `out` is complete once rows.wait has returned, and nothing else is run
    // on the bands meanwhile. With no band but the caller's, as FILL_HERE.
    FILL_BEHIND,
};

struct result_rows {
    unsigned width, height;
    bool alpha; // samples red, green, blue and alpha a pixel; else no alpha
    // Fills rows [first, first + count) of the result, top row first, one
    // after another into `out`, each `width` pixels of red, green, blue (and
    // alpha) samples in `layout`, shared as `how` says.
    void (*fill)(void* context, result_layout layout, unsigned first, unsigned count, void* out, result_fill how);
    // Returns once a FILL_BEHIND fill is complete; at once when none is under
    // way.
    void (*wait)(void* context);
    void* context;
};

// Bytes of one row of `rows` in `layout`.
inline std::size_t result_rowBytes(const result_rows& rows, result_layout layout)
{
    return std::size_t(rows.width) * (rows.alpha ? 4 : 3) * result_sampleBytes(layout);
}
