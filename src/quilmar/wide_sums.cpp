#include "quilmar/wide_sums.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "quilmar/accumulate.h"
#include "tga/tga_decode.h"

namespace {

wide_colour_sum* colour; // 3 x pixels
wide_alpha_sum* alpha;   // pixels
std::size_t pixels;
int averaged;
bool faulted_in;

// Adds (or takes back) `width` decoded canvas pixels into the sums of canvas
// pixel `at` on.
void add_pixels(std::size_t at, const byte* px, unsigned width, bool take_back)
{
    wide_colour_sum* c = colour + 3 * at;
    wide_alpha_sum* a = alpha + at;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES, c += 3) {
        wide_colour_sum w = px[3];
        if (take_back) {
            c[0] -= px[0] * w;
            c[1] -= px[1] * w;
            c[2] -= px[2] * w;
            a[x] -= px[3];
        } else {
            c[0] += px[0] * w;
            c[1] += px[1] * w;
            c[2] += px[2] * w;
            a[x] += px[3];
        }
    }
}

// A row that cannot be decoded takes the rows of this chunk added before it
// back out.
bool sum_rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    thread_local std::vector<byte> decoded;
    decoded.resize(std::size_t(l.width) * TGA_CANVAS_PIXEL_BYTES);
    auto pixel_of_row = [&](unsigned i) { return std::size_t(tga_canvasRow(l, first + i)) * l.width; };
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded.data())) {
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded.data()))
                add_pixels(pixel_of_row(i), decoded.data(), l.width, !take_back);
            return false;
        }
        add_pixels(pixel_of_row(i), decoded.data(), l.width, take_back);
    }
    return true;
}

// The canvas pixels [*at, *at + *n) of a band.
void band_pixels(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    *at = std::size_t(y0) * canvas_tgah.Width;
    *n = std::size_t(y1 - y0) * canvas_tgah.Width;
}

// As for the 16-bit sums: each band's thread faults its pages in once, as
// writable, near the core that adds into them; while the reader's bands run,
// the calling thread does it alone.
void clear_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_pixels(band, band_count, &at, &n);
    if (!populate_for_writing(colour + 3 * at, 3 * n * sizeof(wide_colour_sum)))
        std::fill(colour + 3 * at, colour + 3 * (at + n), 0);
    if (!populate_for_writing(alpha + at, n * sizeof(wide_alpha_sum)))
        std::fill(alpha + at, alpha + at + n, 0);
}

void fault_in_once(void*, const tga_layout&)
{
    if (faulted_in)
        return;
    faulted_in = true;
    prefer_large_pages(colour, 3 * pixels * sizeof(wide_colour_sum));
    prefer_large_pages(alpha, pixels * sizeof(wide_alpha_sum));
    if (frames_reading())
        clear_band(0, 1, nullptr);
    else
        bands_run(clear_band, nullptr);
}

void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_pixels(band, band_count, &at, &n);
    const std::uint64_t opaque = std::uint64_t(frames_averaged());
    const std::uint64_t frames = opaque + std::uint64_t(averaged);
    const std::size_t BLOCK = 1024;
    dword plain[3 * 1024];
    byte* out_alpha = canvas_alpha();
    for (std::size_t done = 0; done < n; done += BLOCK) {
        std::size_t count = n - done < BLOCK ? n - done : BLOCK;
        std::size_t p0 = at + done;
        // Sums no frame went into were never touched, and stay so.
        if (opaque > 0)
            sums_byteSums(3 * p0, 3 * count, plain);
        else
            std::fill(plain, plain + 3 * count, 0);
        for (std::size_t i = 0; i < count; i++) {
            std::size_t p = p0 + i;
            std::uint64_t a = alpha[p] + 255 * opaque;
            for (int c = 0; c < 3; c++)
                canvas[3 * p + c] = weighted_mean(colour[3 * p + c] + 255ull * plain[3 * i + c], a);
            out_alpha[p] = byte((a + frames / 2) / frames);
        }
    }
}

} // namespace

const frame_rows into_wide = {fault_in_once, sum_rows, nullptr, nullptr};

int wide_allocate(std::uint64_t n)
{
    wide_release();
    pixels = std::size_t(n);
    colour = static_cast<wide_colour_sum*>(std::calloc(n == 0 ? 1 : 3 * n, sizeof(wide_colour_sum)));
    alpha = static_cast<wide_alpha_sum*>(std::calloc(n == 0 ? 1 : n, sizeof(wide_alpha_sum)));
    if (!colour || !alpha) {
        wide_release();
        return 0;
    }
    return 1;
}

void wide_release()
{
    std::free(colour);
    std::free(alpha);
    colour = nullptr;
    alpha = nullptr;
    pixels = 0;
    averaged = 0;
    faulted_in = false;
}

int wide_average()
{
    averaged++;
    return averaged <= WIDE_FRAMES_MAX;
}

int wide_frames()
{
    return averaged;
}

void wide_finish()
{
    bands_run(finish_band, nullptr);
}
