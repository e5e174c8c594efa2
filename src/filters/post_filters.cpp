#include "filters/post_filters.h"

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "tga/tga.h"

namespace {

typedef std::int64_t index_t;

// The pixels whose every neighbour lies inside the image are [lo, hi); only
// the first width + 1 and the last width + 1 pixels need the border rule.
struct span {
    index_t width, n, lo, hi;
};

span image_span(index_t width, index_t pixels)
{
    span s;
    s.width = width;
    s.n = pixels;
    s.lo = s.width + 1 < s.n ? s.width + 1 : s.n;
    s.hi = s.n - s.width - 1 > s.lo ? s.n - s.width - 1 : s.lo;
    return s;
}

// Channel `c` of pixel j, or `own` when j lies outside the image.
template <class T>
inline unsigned at(const T* px, index_t j, index_t n, int c, unsigned own)
{
    return j < 0 || j >= n ? own : px[3 * j + c];
}

template <class T>
void bilinear_border(T* px, index_t i, const span& s)
{
    for (int c = 2; c >= 0; c--) {
        unsigned own = px[3 * i + c];
        unsigned sum = at(px, i - s.width, s.n, c, own) + at(px, i + s.width, s.n, c, own)
                     + at(px, i - 1, s.n, c, own) + at(px, i + 1, s.n, c, own);
        px[3 * i + c] = T((own + (sum >> 2)) >> 1);
    }
}

template <class T>
void trilinear_border(T* px, index_t i, const span& s)
{
    for (int c = 2; c >= 0; c--) {
        unsigned own = px[3 * i + c];
        unsigned sum = 0;
        for (index_t dy = -s.width; dy <= s.width; dy += s.width)
            for (index_t dx = -1; dx <= 1; dx++)
                if (dy != 0 || dx != 0)
                    sum += at(px, i + dy + dx, s.n, c, own);
        px[3 * i + c] = T((own + (sum >> 3)) >> 1);
    }
}

template <bool Eight, class T>
void blur_border(T* px, index_t i, const span& s)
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
// Narrower canvases take the border path throughout. The partial sums of
// eight samples and eight times the centre take 16 bits for bytes, 32 for
// 16-bit samples. Without interior pixels
// (fewer than three rows, for one) nothing is done here: on a canvas of no
// rows there is not even the pixel before lo that the left neighbour is first
// taken from.
template <bool Eight, class T>
void blur_interior(T* px, const span& s)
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
    typedef std::conditional_t<sizeof(T) == 1, std::uint16_t, std::uint32_t> part_t;
    part_t part[3 * RUN];
    T* p = px + 3 * s.lo;
    unsigned lb = p[-3], lg = p[-2], lr = p[-1];
    for (index_t i = s.lo; i < s.hi;) {
        const index_t k = s.hi - i < run ? s.hi - i : run;
        const index_t m = 3 * k;
        const T* up = p - row;
        const T* down = p + row;
        if (Eight) {
            for (index_t j = 0; j < m; j++)
                part[j] = part_t(8 * p[j] + up[j - 3] + up[j] + up[j + 3] + p[j + 3]
                                 + down[j - 3] + down[j] + down[j + 3]);
        } else {
            for (index_t j = 0; j < m; j++)
                part[j] = part_t(4 * p[j] + up[j] + down[j] + p[j + 3]);
        }
        for (index_t j = 0; j < m; j += 3) {
            lr = (part[j + 2] + lr) >> shift;
            lg = (part[j + 1] + lg) >> shift;
            lb = (part[j] + lb) >> shift;
            p[j + 2] = T(lr);
            p[j + 1] = T(lg);
            p[j] = T(lb);
        }
        p += m;
        i += k;
    }
}

// One pass over the image in pixel order: first border, interior, last border.
template <bool Eight, class T>
void blur(T* px, index_t width, index_t pixels)
{
    span s = image_span(width, pixels);
    for (index_t i = 0; i < s.lo; i++)
        blur_border<Eight>(px, i, s);
    blur_interior<Eight>(px, s);
    for (index_t i = s.hi; i < s.n; i++)
        blur_border<Eight>(px, i, s);
}

template <class T>
void gray(T* px, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        unsigned v = (unsigned(px[3 * i]) + px[3 * i + 1] + px[3 * i + 2]) / 3;
        px[3 * i] = T(v);
        px[3 * i + 1] = T(v);
        px[3 * i + 2] = T(v);
    }
}

template <class T>
void filter_stage(T* px, index_t width, index_t pixels, int bilinear, int trilinear, int grey)
{
    if (bilinear) {
        blur<false>(px, width, pixels);
        std::printf(" bilinear filter... ");
    }
    if (trilinear) {
        blur<true>(px, width, pixels);
        std::printf(" trilinear filter... ");
    }
    if (grey) {
        gray(px, std::size_t(pixels));
        std::printf(" gray... ");
    }
}

} // namespace

void post_bilinearFilter(byte* px, unsigned width, std::uint64_t pixels)
{
    blur<false>(px, width, index_t(pixels));
}

void post_trilinearFilter(byte* px, unsigned width, std::uint64_t pixels)
{
    blur<true>(px, width, index_t(pixels));
}

void post_gray(byte* px, unsigned, std::uint64_t pixels)
{
    gray(px, std::size_t(pixels));
}

void post_filterStage(byte* px, unsigned width, std::uint64_t pixels, int bilinear, int trilinear, int gray)
{
    filter_stage(px, width, index_t(pixels), bilinear, trilinear, gray);
}

void post_filterStage16(std::uint16_t* px, unsigned width, std::uint64_t pixels, int bilinear, int trilinear,
                        int gray)
{
    filter_stage(px, width, index_t(pixels), bilinear, trilinear, gray);
}
