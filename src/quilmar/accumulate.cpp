#include "quilmar/accumulate.h"

#include "platform/band_workers.h"
#include "tga/tga_read.h"

dword* sums;
int averaged;

static void sum_bytes(dword* into, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        into[i] += from[i];
}

static void sum_reversed(dword* into, const byte* from, unsigned width)
{
    const byte* p = from + 3ull * width;
    for (unsigned x = 0; x < width; x++) {
        p -= 3;
        into[0] += p[0];
        into[1] += p[1];
        into[2] += p[2];
        into += 3;
    }
}

void sum_rows(dword* into, const byte* pixels, const tga_layout& layout,
              unsigned width, unsigned height, unsigned y0, unsigned y1)
{
    std::size_t row = 3ull * width;
    if (layout.top_first && !layout.right_to_left) {
        sum_bytes(into + y0 * row, pixels + y0 * row, (y1 - y0) * row);
        return;
    }
    for (unsigned y = y0; y < y1; y++) {
        unsigned stored = layout.top_first ? y : height - 1 - y;
        if (layout.right_to_left)
            sum_reversed(into + y * row, pixels + stored * row, width);
        else
            sum_bytes(into + y * row, pixels + stored * row, row);
    }
}

void average_bytes(byte* out, const dword* in, std::size_t n, dword count)
{
    // Multiplying by the reciprocal is several times faster than dividing;
    // the one-step correction makes the quotient exact.
    double reciprocal = 1.0 / count;
    dword half = count / 2;
    for (std::size_t i = 0; i < n; i++) {
        std::uint64_t x = std::uint64_t(in[i]) + half;
        dword q = dword(double(x) * reciprocal);
        if (std::uint64_t(q) * count > x)
            q--;
        else if (std::uint64_t(q + 1) * count <= x)
            q++;
        out[i] = byte(q);
    }
}

static void average_band(int band, int band_count, void*)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    sum_rows(sums, image, tga_frame, canvas_tgah.Width, canvas_tgah.Height, y0, y1);
}

void imageAverage()
{
    bands_run(average_band, nullptr);
    averaged++;
}

static void finish_band(int band, int band_count, void*)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    std::size_t row = 3ull * canvas_tgah.Width;
    average_bytes(canvas + y0 * row, sums + y0 * row, (y1 - y0) * row, dword(averaged));
}

void canvasFinish()
{
    bands_run(finish_band, nullptr);
}
