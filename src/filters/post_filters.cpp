#include "filters/post_filters.h"

#include <cstdint>
#include <cstdio>

#include "tga/tga.h"

namespace {

typedef std::int64_t index_t;

// The pixels whose every neighbour lies inside the image are [lo, hi); only
// the first width + 1 and the last width + 1 pixels need the border rule.
struct span {
    index_t width, n, lo, hi;
};

span canvas_span()
{
    span s;
    s.width = canvas_tgah.Width;
    s.n = index_t(canvas_pixels());
    s.lo = s.width + 1 < s.n ? s.width + 1 : s.n;
    s.hi = s.n - s.width - 1 > s.lo ? s.n - s.width - 1 : s.lo;
    return s;
}

// Channel `c` of pixel j, or `own` when j lies outside the image.
inline unsigned at(const byte* px, index_t j, index_t n, int c, unsigned own)
{
    return j < 0 || j >= n ? own : px[3 * j + c];
}

void bilinear_border(byte* px, index_t i, const span& s)
{
    for (int c = 2; c >= 0; c--) {
        unsigned own = px[3 * i + c];
        unsigned sum = at(px, i - s.width, s.n, c, own) + at(px, i + s.width, s.n, c, own)
                     + at(px, i - 1, s.n, c, own) + at(px, i + 1, s.n, c, own);
        px[3 * i + c] = byte((own + (sum >> 2)) >> 1);
    }
}

void trilinear_border(byte* px, index_t i, const span& s)
{
    for (int c = 2; c >= 0; c--) {
        unsigned own = px[3 * i + c];
        unsigned sum = 0;
        for (index_t dy = -s.width; dy <= s.width; dy += s.width)
            for (index_t dx = -1; dx <= 1; dx++)
                if (dy != 0 || dx != 0)
                    sum += at(px, i + dy + dx, s.n, c, own);
        px[3 * i + c] = byte((own + (sum >> 3)) >> 1);
    }
}

template <bool Eight>
void blur_border(byte* px, index_t i, const span& s)
{
    if (Eight)
        trilinear_border(px, i, s);
    else
        bilinear_border(px, i, s);
}

// Interior pixels [lo, hi), every neighbour inside the image.
//
// (c + (s >> k)) >> 1 equals ((c << k) + s) >> (k + 1) for whole c, s >= 0
// (both drop the same fraction), so everything but the left neighbour, the
// byte written just before, is first summed for a run of pixels in a loop that
// vectorises, and the serial step is one add and one shift, the left
// neighbour carried in a register. A run may not reach the pixels whose
// filtered values it sums, the up neighbours, the last of which (up for 4
// neighbours, up-right for 8) lies width, or width - 1, pixels back.
// Narrower canvases take the border path throughout. Without interior pixels
// (fewer than three rows, for one) nothing is done here: on a canvas of no
// rows there is not even the pixel before lo that the left neighbour is first
// taken from.
template <bool Eight>
void blur_interior(byte* px, const span& s)
{
    if (s.lo >= s.hi)
        return;
    constexpr index_t RUN = 512;
    const index_t run_max = Eight ? s.width - 1 : s.width;
    if (run_max < 8) {
        for (index_t i = s.lo; i < s.hi; i++)
            blur_border<Eight>(px, i, s);
        return;
    }
    const index_t run = run_max < RUN ? run_max : RUN;
    const index_t row = 3 * s.width;
    const int shift = Eight ? 4 : 3;
    std::uint16_t part[3 * RUN];
    byte* p = px + 3 * s.lo;
    unsigned lb = p[-3], lg = p[-2], lr = p[-1];
    for (index_t i = s.lo; i < s.hi;) {
        const index_t k = s.hi - i < run ? s.hi - i : run;
        const index_t m = 3 * k;
        const byte* up = p - row;
        const byte* down = p + row;
        if (Eight) {
            for (index_t j = 0; j < m; j++)
                part[j] = std::uint16_t(8 * p[j] + up[j - 3] + up[j] + up[j + 3] + p[j + 3]
                                        + down[j - 3] + down[j] + down[j + 3]);
        } else {
            for (index_t j = 0; j < m; j++)
                part[j] = std::uint16_t(4 * p[j] + up[j] + down[j] + p[j + 3]);
        }
        for (index_t j = 0; j < m; j += 3) {
            lr = (part[j + 2] + lr) >> shift;
            lg = (part[j + 1] + lg) >> shift;
            lb = (part[j] + lb) >> shift;
            p[j + 2] = byte(lr);
            p[j + 1] = byte(lg);
            p[j] = byte(lb);
        }
        p += m;
        i += k;
    }
}

// One pass over the canvas in pixel order: first border, interior, last border.
template <bool Eight>
void blur_canvas()
{
    span s = canvas_span();
    for (index_t i = 0; i < s.lo; i++)
        blur_border<Eight>(canvas, i, s);
    blur_interior<Eight>(canvas, s);
    for (index_t i = s.hi; i < s.n; i++)
        blur_border<Eight>(canvas, i, s);
}

} // namespace

void post_bilinearFilter()
{
    blur_canvas<false>();
}

void post_trilinearFilter()
{
    blur_canvas<true>();
}

void post_gray()
{
    byte* px = canvas;
    const std::size_t n = std::size_t(canvas_pixels());
    for (std::size_t i = 0; i < n; i++) {
        unsigned v = (unsigned(px[3 * i]) + px[3 * i + 1] + px[3 * i + 2]) / 3;
        px[3 * i] = byte(v);
        px[3 * i + 1] = byte(v);
        px[3 * i + 2] = byte(v);
    }
}

void post_filterStage(int bilinear, int trilinear, int gray)
{
    if (bilinear) {
        post_bilinearFilter();
        std::printf(" bilinear filter... ");
    }
    if (trilinear) {
        post_trilinearFilter();
        std::printf(" trilinear filter... ");
    }
    if (gray) {
        post_gray();
        std::printf(" gray... ");
    }
}
