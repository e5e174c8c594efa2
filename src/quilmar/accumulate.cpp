#include "quilmar/accumulate.h"

#include "platform/band_workers.h"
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
    for (unsigned stored = first; stored < first + count; stored++) {
        unsigned y = layout.top_first ? stored : height - 1 - stored;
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
    // Multiplying by the reciprocal is several times faster than dividing;
    // the one-step correction makes the quotient exact.
    double reciprocal = 1.0 / count;
    dword half = count / 2;
    for (std::size_t i = 0; i < n; i++) {
        std::uint64_t x = (std::uint64_t(high[i]) << 15) + low[i] + half;
        dword q = dword(double(x) * reciprocal);
        if (std::uint64_t(q) * count > x)
            q--;
        else if (std::uint64_t(q + 1) * count <= x)
            q++;
        out[i] = byte(q);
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
