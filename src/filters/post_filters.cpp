#include "filters/post_filters.h"

#include <cstdint>
#include <cstdio>

#include "tga/tga.h"

int arg_bilinear;
int arg_trilinear;
int arg_gray;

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

} // namespace

// In the interior loops the left neighbour is the pixel written just before,
// so its new bytes are carried in registers instead of being read back.
void post_bilinearFilter()
{
    span s = canvas_span();
    byte* px = canvas;
    index_t i = 0;
    for (; i < s.lo; i++)
        bilinear_border(px, i, s);
    if (s.lo < s.hi) {
        const index_t row = 3 * s.width;
        byte* p = px + 3 * s.lo;
        unsigned lb = p[-3], lg = p[-2], lr = p[-1];
        for (; i < s.hi; i++, p += 3) {
            unsigned ub = p[-row], ug = p[1 - row], ur = p[2 - row];
            unsigned db = p[row], dg = p[1 + row], dr = p[2 + row];
            unsigned cb = p[0], cg = p[1], cr = p[2];
            unsigned rb = p[3], rg = p[4], rr = p[5];
            lr = (cr + ((ur + dr + lr + rr) >> 2)) >> 1;
            lg = (cg + ((ug + dg + lg + rg) >> 2)) >> 1;
            lb = (cb + ((ub + db + lb + rb) >> 2)) >> 1;
            p[2] = byte(lr);
            p[1] = byte(lg);
            p[0] = byte(lb);
        }
    }
    for (; i < s.n; i++)
        bilinear_border(px, i, s);
}

void post_trilinearFilter()
{
    span s = canvas_span();
    byte* px = canvas;
    index_t i = 0;
    for (; i < s.lo; i++)
        trilinear_border(px, i, s);
    if (s.lo < s.hi) {
        const index_t row = 3 * s.width;
        byte* p = px + 3 * s.lo;
        unsigned lb = p[-3], lg = p[-2], lr = p[-1];
        for (; i < s.hi; i++, p += 3) {
            const byte* up = p - row;
            const byte* down = p + row;
            // Up-left, up and up-right, then right and the three below; with
            // a width of 1 up-right and down-left are the centre itself.
            unsigned sb = up[-3] + up[0] + up[3] + p[3] + down[-3] + down[0] + down[3];
            unsigned sg = up[-2] + up[1] + up[4] + p[4] + down[-2] + down[1] + down[4];
            unsigned sr = up[-1] + up[2] + up[5] + p[5] + down[-1] + down[2] + down[5];
            unsigned cb = p[0], cg = p[1], cr = p[2];
            lr = (cr + ((sr + lr) >> 3)) >> 1;
            lg = (cg + ((sg + lg) >> 3)) >> 1;
            lb = (cb + ((sb + lb) >> 3)) >> 1;
            p[2] = byte(lr);
            p[1] = byte(lg);
            p[0] = byte(lb);
        }
    }
    for (; i < s.n; i++)
        trilinear_border(px, i, s);
}

void post_gray()
{
    byte* p = canvas;
    const std::uint64_t n = canvas_pixels();
    for (std::uint64_t i = 0; i < n; i++, p += 3) {
        byte v = byte((unsigned(p[2]) + p[1] + p[0]) / 3);
        p[0] = v;
        p[1] = v;
        p[2] = v;
    }
}

void post_filterStage()
{
    if (arg_bilinear) {
        post_bilinearFilter();
        std::printf(" bilinear filter... ");
    }
    if (arg_trilinear) {
        post_trilinearFilter();
        std::printf(" trilinear filter... ");
    }
    if (arg_gray) {
        post_gray();
        std::printf(" gray... ");
    }
}
