/*
 * Keeps one running sum of linear values for each canvas byte and turns the sums into the averaged
 * canvas at the end. Rows arrive through into_linear, which adds them or subtracts those handed
 * back, while linear_average counts the frames separately and linear_finish divides by that count.
 * linear_allocate has to come first, and linear_finish after the last rows, because it overwrites
 * canvas.
 */
#include "quilmar/linear_sums.h"

#include <cstdlib>
#include <cstring>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "quilmar/canvas_rows.h"
#include "tga/tga_decode.h"

namespace {

// Indexed like canvas: sums[at] belongs to canvas[at], so a 10 x 2 canvas has 60 words.
dword* sums;          // 3 x pixels words
std::size_t words;    // 3 x canvas pixels
int averaged;
bool faulted_in;

void take_back_bytes(dword* from_sums, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        from_sums[i] -= LINEAR_FROM_BYTE[from[i]];
}

void add_or_take_back(dword* into, const byte* from, std::size_t n, bool take_back)
{
    if (take_back)
        take_back_bytes(into, from, n);
    else
        linear_addRow(into, from, n);
}

bool sum_rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    return canvas_rows(l, first, count, stored, take_back,
                       [](std::size_t at, const byte* bytes, std::size_t n, bool back) {
                           add_or_take_back(sums + at, bytes, n, back);
                       });
}

// As for the 16-bit sums: each band's thread faults its part of the sums and
// of the frame buffers in once, as writable.
void fault_in_band(int band, int band_count, void*)
{
    std::size_t at, n;
    canvas_band_bytes(band, band_count, &at, &n);
    // Where populating fails, writing zeros touches the pages instead. That would erase sums
    // already added, so it has to happen before the first row.
    if (!populate_for_writing(sums + at, n * sizeof(dword)))
        for (std::size_t i = 0; i < n; i++)
            sums[at + i] = 0;
    canvas_faultInBuffers(at, n);
}

void fault_in_once(void*, const tga_layout&)
{
    // Later frames must not get past this, as the zeros fault_in_band may write would wipe the
    // frames summed so far.
    if (faulted_in)
        return;
    faulted_in = true;
    prefer_large_pages(sums, words * sizeof(dword));
    canvas_faultIn(fault_in_band);
}

// The sums need no carry.
void band_done(void*, int, int) {}

void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    canvas_band_bytes(band, band_count, &at, &n);
    const std::uint32_t count = std::uint32_t(averaged);
    for (std::size_t i = 0; i < n; i++)
        canvas[at + i] = linear_encode(linear_mean(sums[at + i], count));
}

} // namespace

const frame_rows into_linear = {fault_in_once, sum_rows, band_done, nullptr};

int linear_allocate(std::uint64_t pixels)
{
    // Also resets the frame count and faulted_in, so the new sums are faulted in afresh.
    linear_release();
    words = std::size_t(3 * pixels);
    // Asks for one element at 0 pixels, so that a null pointer means failure alone.
    sums = static_cast<dword*>(std::calloc(pixels == 0 ? 1 : pixels, LINEAR_SUMS_BYTES_PER_PIXEL));
    return sums != nullptr;
}

void linear_release()
{
    std::free(sums);
    sums = nullptr;
    words = 0;
    averaged = 0;
    faulted_in = false;
}

bool linear_allocated()
{
    return sums != nullptr;
}

int linear_average()
{
    // The frame past the limit is counted too: number LINEAR_FRAMES_MAX + 1 returns 0 but stays in
    // averaged.
    averaged++;
    return averaged <= LINEAR_FRAMES_MAX;
}

int linear_frames()
{
    return averaged;
}

void linear_finish()
{
    bands_run(finish_band, nullptr);
}

void linear_byteSums(std::size_t at, std::size_t n, dword* out)
{
    for (std::size_t i = 0; i < n; i++)
        out[i] = sums[at + i];
}
