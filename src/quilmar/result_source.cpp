/*
 * Supplies the rows of a result file to the encoders through a result_rows of callbacks, so that
 * they need not know whether samples come from the finished canvas or from the exact sums. The
 * canvas source just reorders bytes; the sums source computes each block when asked, on the
 * caller's thread, on all bands, or behind the caller until the wait callback is run. Both sources
 * keep their state in file-level objects that the returned rows point to.
 */
#include "quilmar/result_source.h"

#include <cstring>

#include "output/result_samples.h"
#include "platform/band_workers.h"
#include "sums/average.h"
#include "tga/tga.h"

namespace {

struct canvas_source {
    bool alpha;
};

// Canvas pixels are stored blue, green, red; the output wants red first, with the alpha byte from
// its separate plane placed after each colour.
void fill_from_canvas(void* context, result_layout, unsigned first, unsigned count, void* out, result_fill)
{
    const canvas_source& s = *static_cast<const canvas_source*>(context);
    const std::size_t width = canvas_tgah.Width;
    const byte* from = canvas + 3 * width * first;
    const byte* alpha = s.alpha ? canvas_alpha() + width * first : nullptr;
    byte* to = static_cast<byte*>(out);
    for (std::size_t i = 0, n = width * count; i < n; i++, from += 3) {
        *to++ = from[2];
        *to++ = from[1];
        *to++ = from[0];
        if (alpha)
            *to++ = alpha[i];
    }
}

struct sums_source;

// One block of pixels for the bands: [at, at + n) of the canvas into out.
struct block_job {
    const sums_source* source;
    result_layout layout;
    light_scale light; // for LAYOUT_HALF and LAYOUT_FLOAT
    std::size_t at, n;
    void* out;
};

struct sums_source {
    bool alpha, linear;
    const std::uint16_t* filtered;
    exact_scale scale;
    // The FILL_BEHIND block under way; only the writer's thread changes it,
    // and only while none is.
    block_job behind;
};

// Writes the high byte first whatever the machine's own order: 0x1234 becomes 0x12, 0x34.
void put_unit(byte* to, std::uint16_t u)
{
    to[0] = byte(u >> 8);
    to[1] = byte(u);
}

// Pixel p's samples, red first, from its exact mean px.
void samples_of(const block_job& job, const exact_pixel& px, std::size_t p, byte* to)
{
    const sums_source& s = *job.source;
    const int channels = s.alpha ? 4 : 3;
    if (job.layout == LAYOUT_UNITS) {
        std::uint16_t bgr[3];
        // Filtered colours are indexed by p, the pixel's place in the whole canvas, not in the
        // block. They share the blue, green, red order of samples_unitColours, so the reversal
        // below serves both.
        if (s.filtered)
            for (int k = 0; k < 3; k++)
                bgr[k] = s.filtered[3 * p + k];
        else
            samples_unitColours(px, s.linear, bgr);
        for (int k = 0; k < 3; k++)
            put_unit(to + 2 * k, bgr[2 - k]);
        if (s.alpha)
            put_unit(to + 6, samples_unitAlpha(px.weight, s.scale));
        return;
    }
    // Holds the bit patterns of the samples, not numeric values: a half sits in the low 16 bits, a
    // float fills all 32.
    std::uint32_t v[4];
    for (int k = 0; k < 3; k++)
        v[k] = samples_lightColour(px.colour[2 - k], job.light);
    if (s.alpha)
        v[3] = samples_lightAlpha(px.weight, job.light);
    for (int k = 0; k < channels; k++) {
        if (job.layout == LAYOUT_HALF) {
            const std::uint16_t h = std::uint16_t(v[k]);
            // Copied in the machine's own byte order, unlike the units above; memcpy also asks no
            // alignment of the output.
            std::memcpy(to + 2 * k, &h, 2);
        } else {
            std::memcpy(to + 4 * k, &v[k], 4);
        }
    }
}

// Bounds the array of exact means that each band keeps on its stack.
constexpr std::size_t PIXELS_AT_ONCE = 256;

// Works out one band's share of a block. The shares are disjoint, so bands write to the same
// output without a lock.
void block_band(int band, int band_count, void* context)
{
    const block_job& job = *static_cast<const block_job*>(context);
    const sums_source& s = *job.source;
    // Neighbouring bands use the same formula for their common edge, leaving no gap or overlap: 10
    // pixels on 3 bands split into [0, 3), [3, 6) and [6, 10). With fewer pixels than bands some
    // shares are empty.
    const std::size_t from = job.n * std::size_t(band) / std::size_t(band_count);
    const std::size_t to = job.n * std::size_t(band + 1) / std::size_t(band_count);
    const std::size_t pixel_bytes = (s.alpha ? 4 : 3) * result_sampleBytes(job.layout);
    exact_pixel px[PIXELS_AT_ONCE];
    for (std::size_t i = from; i < to; i += PIXELS_AT_ONCE) {
        const std::size_t m = to - i < PIXELS_AT_ONCE ? to - i : PIXELS_AT_ONCE;
        // The means are fetched by canvas position, hence job.at; the output offset below counts
        // from the start of the block.
        average_exact(job.at + i, m, px);
        for (std::size_t k = 0; k < m; k++)
            samples_of(job, px[k], job.at + i + k, static_cast<byte*>(job.out) + (i + k) * pixel_bytes);
    }
}

// A FILL_BEHIND block on the bands but the caller's.
void behind_band(int band, int band_count, void* context)
{
    // Shifts the numbering past the caller's band 0: of 4 bands, 1 to 3 become 0 to 2 of 3 and
    // cover the whole block between them.
    block_band(band - 1, band_count - 1, context);
}

void fill_from_sums(void* context, result_layout layout, unsigned first, unsigned count, void* out, result_fill how)
{
    sums_source& s = *static_cast<sums_source*>(context);
    const std::size_t width = canvas_tgah.Width;
    const light_scale light = samples_lightScale(s.scale, layout == LAYOUT_FLOAT ? BINARY32 : BINARY16);
    block_job job = {&s, layout, light, width * first, width * count, out};
    if (how == FILL_ON_BANDS) {
        bands_run(block_band, &job);
    } else if (how == FILL_BEHIND && bands_count() > 1) {
        // The local job ends when this function returns, while the bands still read it, so they
        // get the copy in the source. The output buffer must likewise last until wait_for_sums.
        s.behind = job;
        bands_launch(behind_band, &s.behind);
    } else {
        // Also takes a FILL_BEHIND request when there is a single band, since none would be left
        // to work behind the caller.
        block_band(0, 1, &job);
    }
}

// The last block may have been filled before its call returned, with nothing launched, so the wait
// is conditional.
void wait_for_sums(void*)
{
    if (bands_launched())
        bands_wait();
}

// fill_from_canvas has finished its copying when it returns, so there is nothing to wait for.
void no_wait(void*) {}

struct units_job {
    bool linear;
    std::uint16_t* units;
};

// Converts whole rows of the canvas, storing each pixel at its canvas position, which is the index
// samples_of later uses to read the filtered units.
void units_band(int band, int band_count, void* context)
{
    const units_job& job = *static_cast<const units_job*>(context);
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    const std::size_t at = std::size_t(y0) * canvas_tgah.Width, n = std::size_t(y1 - y0) * canvas_tgah.Width;
    exact_pixel px[PIXELS_AT_ONCE];
    for (std::size_t i = 0; i < n; i += PIXELS_AT_ONCE) {
        const std::size_t m = n - i < PIXELS_AT_ONCE ? n - i : PIXELS_AT_ONCE;
        average_exact(at + i, m, px);
        for (std::size_t k = 0; k < m; k++)
            samples_unitColours(px[k], job.linear, job.units + 3 * (at + i + k));
    }
}

// One object for each kind of source: a new result_fromCanvas or result_fromSums call overwrites
// the state that rows returned earlier by the same function still point to.
canvas_source the_canvas;
sums_source the_sums;

} // namespace

result_rows result_fromCanvas(bool alpha)
{
    the_canvas = {alpha};
    return {canvas_tgah.Width, canvas_tgah.Height, alpha, fill_from_canvas, no_wait, &the_canvas};
}

result_rows result_fromSums(bool alpha, bool linear, const std::uint16_t* filtered)
{
    the_sums = {alpha, linear, filtered, average_exactScale(), {}};
    return {canvas_tgah.Width, canvas_tgah.Height, alpha, fill_from_sums, wait_for_sums, &the_sums};
}

void result_unitsOfSums(bool linear, std::uint16_t* units)
{
    units_job job = {linear, units};
    bands_run(units_band, &job);
}
