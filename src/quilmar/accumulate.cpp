#include "quilmar/accumulate.h"

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "tga/tga_read.h"

word* sums;
int averaged;

std::size_t sums_plane()
{
    return 3 * canvas_pixels();
}

static void add_bytes(word* into, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        into[i] = word(into[i] + from[i]);
}

static void subtract_bytes(word* into, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        into[i] = word(into[i] - from[i]);
}

static void add_reversed(word* into, const byte* from, unsigned width, bool take_back)
{
    const byte* p = from + 3ull * width;
    for (unsigned x = 0; x < width; x++, into += 3) {
        p -= 3;
        for (int c = 0; c < 3; c++)
            into[c] = word(take_back ? into[c] - p[c] : into[c] + p[c]);
    }
}

void sum_rows(word* low, const byte* pixels, const tga_layout& layout, unsigned width,
              unsigned height, unsigned first, unsigned count, bool take_back)
{
    std::size_t row = 3ull * width;
    if (layout.top_first && !layout.right_to_left) {
        std::size_t at = first * row, n = count * row;
        if (take_back)
            subtract_bytes(low + at, pixels + at, n);
        else
            add_bytes(low + at, pixels + at, n);
        return;
    }
    // Canvas rows in ascending order, so the sums stream forward through
    // memory whichever way the frame stores its rows.
    unsigned y0 = layout.top_first ? first : height - first - count;
    for (unsigned y = y0; y < y0 + count; y++) {
        unsigned stored = layout.top_first ? y : height - 1 - y;
        word* into = low + y * row;
        const byte* from = pixels + stored * row;
        if (layout.right_to_left)
            add_reversed(into, from, width, take_back);
        else if (take_back)
            subtract_bytes(into, from, row);
        else
            add_bytes(into, from, row);
    }
}

void average_bytes(byte* out, const word* low, const word* high, std::size_t n, dword count)
{
    // x / count by a multiply and a shift, exact without a correction step:
    // with m = ceil(2^k / count), x m / 2^k exceeds x / count by
    // x (m count - 2^k) / (count 2^k) < x / 2^k, which keeps the floor while
    // x count <= 2^k. x is at most 255 count + count / 2, so 2^k >= 256 count^2
    // suffices. For the smallest such k, m < 512 count + 1 and x m < 2^64 for
    // every count that sums can hold.
    int k = 0;
    while ((std::uint64_t(1) << k) / count < 256ull * count)
        k++;
    std::uint64_t m = ((std::uint64_t(1) << k) + count - 1) / count;
    dword half = count / 2;
    for (std::size_t i = 0; i < n; i++) {
        dword x = (dword(high[i]) << 15) + low[i] + half;
        out[i] = byte((x * m) >> k);
    }
}

static void image_rows_to_sums(unsigned first, unsigned count, bool take_back)
{
    sum_rows(sums, image, tga_frame, canvas_tgah.Width, canvas_tgah.Height, first, count, take_back);
}

// The words [*at, *at + *n) of one plane that hold the canvas rows of a band.
static void band_words(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    std::size_t row = 3ull * canvas_tgah.Width;
    *at = y0 * row;
    *n = (y1 - y0) * row;
}

// Writing the zeros that calloc promised makes each band's thread fault its
// pages in once, as writable; a first read would map the shared zero page and
// the first add then pay for a copy and a TLB shootdown on every core.
static void clear_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_words(band, band_count, &at, &n);
    word* high = sums + sums_plane();
    for (std::size_t i = 0; i < n; i++) {
        sums[at + i] = 0;
        high[at + i] = 0;
    }
}

void canvasStart()
{
    prefer_large_pages(sums, 2 * sums_plane() * sizeof(word));
    prefer_large_pages(image, 3 * canvas_pixels());
    prefer_large_pages(canvas, 3 * canvas_pixels());
    bands_run(clear_band, nullptr);
    image_rows = image_rows_to_sums;
}

static void carry_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_words(band, band_count, &at, &n);
    word* low = sums + at;
    word* high = sums + sums_plane() + at;
    for (std::size_t i = 0; i < n; i++) {
        high[i] = word(high[i] + (low[i] >> 15));
        low[i] &= 0x7FFF;
    }
}

void imageAverage()
{
    averaged++;
    if (averaged % SUMS_CARRY_FRAMES == 0)
        bands_run(carry_band, nullptr);
}

static void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_words(band, band_count, &at, &n);
    average_bytes(canvas + at, sums + at, sums + sums_plane() + at, n, dword(averaged));
}

void canvasFinish()
{
    bands_run(finish_band, nullptr);
}
