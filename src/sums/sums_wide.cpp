// Sums in 16-bit units (-png): every frame with alpha, and every frame of
// 16-bit samples, in bytes or in linear light.
//
// A sample of d bits counts as the fraction v / (2^d - 1) of its maximum,
// carried as the 16-bit unit u = 65535 x v / (2^d - 1): a byte v is v x 257,
// a 16-bit sample itself. For every canvas pixel the sums hold, over the
// frames added, the sum of u x a of each colour channel (blue, green, red;
// in linear light L16[u] x a, linear_light.h), a the alpha in 16-bit units
// (65535 for a frame without alpha), one 64-bit word each, and the sum of a,
// one 32-bit word: 28 bytes a pixel, no carries. A frame adds at most 65535 x
// 65535 to a colour sum and 65535 to the alpha sum, so the alpha sums stay
// exact up to 65,537 frames and the colour sums far beyond.
//
// The finish takes the run's opaque sums too (sums of bytes or of L over the
// frames without alpha of 8 bits, alpha 255): a byte sum S of them is 257 x S
// in units, a sum of L is in units already, and each of their frames adds
// 65535 to the alpha.
#include "sums/sums.h"

#include <cstring>

#include "frames/thread_scratch.h"
#include "sums/linear_light.h"
#include "sums/sums_wide.h"
#include "tga/tga_decode.h"

namespace {

typedef std::uint64_t colour_word;
typedef std::uint32_t alpha_word;

enum : std::uint32_t { UNIT_MAX = 65535, FRAMES_MAX = 65537 }; // 65535 x 65537 = 2^32 - 1

colour_word* colour_plane(const sums& s)
{
    return reinterpret_cast<colour_word*>(sums_plane(s, 0));
}

alpha_word* alpha_plane(const sums& s)
{
    return reinterpret_cast<alpha_word*>(sums_plane(s, 1));
}

// What a colour unit adds before it is weighted: itself, or in linear light
// L16 of it, from the table fetched once a row.
template <bool LINEAR>
struct colour_value {
    const word* l16 = LINEAR ? linear_units() : nullptr;
    colour_word operator()(word unit) const
    {
        return LINEAR ? l16[unit] : unit;
    }
};

// One canvas pixel in units: blue, green, red, alpha.
struct unit_pixel {
    word c[3], a;
};

template <bool LINEAR>
void add_pixel(const sums& s, const colour_value<LINEAR>& value_of, std::size_t p, const unit_pixel& px,
               bool take_back)
{
    colour_word* c = colour_plane(s) + 3 * p;
    alpha_word* a = alpha_plane(s) + p;
    for (int k = 0; k < 3; k++) {
        const colour_word v = value_of(px.c[k]) * px.a;
        c[k] = take_back ? c[k] - v : c[k] + v;
    }
    *a = take_back ? *a - px.a : *a + px.a;
}

// `width` pixels of 16-bit samples in host order, SAMPLES a pixel (red,
// green, blue, and alpha of 4; 65535 where there is none), added into or
// taken out of colour sums `c` (blue, green, red) and alpha sums `a`.
template <unsigned SAMPLES, bool TAKE_BACK>
[[gnu::always_inline]] inline void add_units(colour_word* __restrict c, alpha_word* __restrict a,
                                             const byte* __restrict stored, std::size_t width)
{
    for (std::size_t x = 0; x < width; x++) {
        word v[SAMPLES];
        std::memcpy(v, stored + x * SAMPLES * sizeof(word), sizeof v);
        const alpha_word alpha = SAMPLES == 4 ? alpha_word(v[3]) : alpha_word(UNIT_MAX);
        for (std::size_t k = 0; k < 3; k++) {
            const colour_word weighted = colour_word(v[2 - k]) * alpha;
            c[3 * x + k] = TAKE_BACK ? c[3 * x + k] - weighted : c[3 * x + k] + weighted;
        }
        a[x] = TAKE_BACK ? a[x] - alpha : a[x] + alpha;
    }
}

// A stored row of 16-bit samples, as frame_layout says: red, green, blue,
// and alpha unless `l.rgb16`.
template <bool LINEAR>
void add_samples16(const sums& s, const frame_layout& l, std::size_t at, const byte* stored, bool take_back)
{
    colour_word* const c = colour_plane(s) + 3 * at;
    alpha_word* const a = alpha_plane(s) + at;
    if (!LINEAR) {
        sums_addUnitsAt(vector_levelHere(), c, a, stored, l.width, l.rgb16 ? 3 : 4, take_back);
        return;
    }
    const colour_value<LINEAR> value_of;
    const unsigned samples = l.rgb16 ? 3 : 4;
    for (unsigned x = 0; x < l.width; x++, stored += samples * sizeof(word)) {
        word v[4] = {0, 0, 0, word(UNIT_MAX)};
        std::memcpy(v, stored, samples * sizeof(word));
        for (unsigned k = 0; k < 3; k++) {
            const colour_word weighted = value_of(v[2 - k]) * v[3];
            c[3 * x + k] = take_back ? c[3 * x + k] - weighted : c[3 * x + k] + weighted;
        }
        a[x] = take_back ? a[x] - v[3] : a[x] + v[3];
    }
}

// A row decoded into canvas pixels of bytes (blue, green, red, alpha).
template <bool LINEAR>
void add_bytes(const sums& s, std::size_t at, const byte* px, unsigned width, bool take_back)
{
    const colour_value<LINEAR> value_of;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES)
        add_pixel<LINEAR>(s, value_of, at + x,
                          unit_pixel{{word(px[0] * 257), word(px[1] * 257), word(px[2] * 257)}, word(px[3] * 257)},
                          take_back);
}

// Every row of 8-bit pixels goes through its decoder; a row that cannot be
// decoded takes the rows of this chunk added before it back out.
template <bool LINEAR>
bool rows(sums& s, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    auto pixel_of_row = [&](unsigned i) { return std::size_t(tga_canvasRow(l, first + i)) * l.width; };
    if (l.samples16) {
        for (unsigned i = 0; i < count; i++)
            add_samples16<LINEAR>(s, l, pixel_of_row(i), stored + i * l.row_bytes, take_back);
        return true;
    }
    byte* const decoded = scratch_mine().decoded;
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded)) {
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded))
                add_bytes<LINEAR>(s, pixel_of_row(i), decoded, l.width, !take_back);
            return false;
        }
        add_bytes<LINEAR>(s, pixel_of_row(i), decoded, l.width, take_back);
    }
    return true;
}

typedef unsigned __int128 wide;

// round(255 x sum / (65535 x weight)), halves up: the byte of a mean in units.
byte byte_of(wide sum, wide weight)
{
    return byte((2 * 255 * sum + UNIT_MAX * weight) / (2 * UNIT_MAX * weight));
}

// The sums as they stand, with the opaque frames' at alpha 65535.
template <bool LINEAR>
void exact(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n, exact_pixel* out)
{
    const std::uint64_t opaque = opaque_sums ? std::uint64_t(sums_counted(*opaque_sums)) : 0;
    const std::size_t BLOCK = 1024;
    dword plain[3 * BLOCK] = {};
    const colour_word* colour = colour_plane(s);
    const alpha_word* alpha_sums = alpha_plane(s);
    // A byte sum of the opaque sums in units; their sums of L are in units.
    const std::uint64_t opaque_unit = LINEAR ? 1 : 257;
    for (std::size_t done = 0; done < n; done += BLOCK) {
        const std::size_t count = n - done < BLOCK ? n - done : BLOCK;
        const std::size_t p0 = at + done;
        // Sums no frame went into were never touched, and stay so.
        if (opaque > 0)
            sums_byteSums(*opaque_sums, 3 * p0, 3 * count, plain);
        for (std::size_t i = 0; i < count; i++) {
            const std::size_t p = p0 + i;
            for (std::size_t c = 0; c < 3; c++)
                out[done + i].colour[c] = colour[3 * p + c] + UNIT_MAX * opaque_unit * plain[3 * i + c];
            out[done + i].weight = alpha_sums[p] + UNIT_MAX * opaque;
        }
    }
}

// Into the view's result, per colour channel the alpha-weighted mean of the frames of
// these sums and of the opaque ones, 0 where the sum of alpha is 0 (in
// linear light: the byte whose L is nearest to M = (sum(L16 x a) + sum(a) /
// 2) / sum(a), the upper one on a tie); into result_alpha(), the mean alpha.
template <bool LINEAR>
void finish(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n)
{
    const std::uint64_t opaque = opaque_sums ? std::uint64_t(sums_counted(*opaque_sums)) : 0;
    const std::uint64_t frames = opaque + std::uint64_t(s.frames);
    constexpr std::size_t BLOCK = 256;
    exact_pixel px[BLOCK];
    byte* const out = s.view->result;
    byte* const out_alpha = s.view->result_alpha();
    for (std::size_t done = 0; done < n; done += BLOCK) {
        const std::size_t count = n - done < BLOCK ? n - done : BLOCK;
        const std::size_t p0 = at + done;
        exact<LINEAR>(s, opaque_sums, p0, count, px);
        for (std::size_t i = 0; i < count; i++) {
            const std::size_t p = p0 + i;
            const wide a = px[i].weight;
            for (std::size_t c = 0; c < 3; c++) {
                const wide weighted = px[i].colour[c];
                if (a == 0)
                    out[3 * p + c] = 0;
                else if (LINEAR)
                    out[3 * p + c] = linear_encode(word((weighted + a / 2) / a));
                else
                    out[3 * p + c] = byte_of(weighted, a);
            }
            out_alpha[p] = byte_of(a, frames);
        }
    }
}

constexpr unsigned PLANES[SUMS_PLANES_MAX] = {3 * sizeof(colour_word), sizeof(alpha_word)};

} // namespace

const sums_kind SUMS_WIDE = {
    {PLANES[0], PLANES[1]}, 2, false, int(FRAMES_MAX), 0, 0, rows<false>, nullptr, finish<false>, nullptr, exact<false>, UNIT_MAX,
};

const sums_kind SUMS_WIDE_LINEAR = {
    {PLANES[0], PLANES[1]}, 2, false, int(FRAMES_MAX), 0, 0, rows<true>, nullptr, finish<true>, nullptr, exact<true>, UNIT_MAX,
};

void sums_addUnitsAt(vector_level level, std::uint64_t* colour, std::uint32_t* alpha, const byte* stored,
                     std::size_t width, unsigned samples, bool take_back)
{
    if (samples == 3)
        take_back ? vector_run<add_units<3, true>>(level, colour, alpha, stored, width)
                  : vector_run<add_units<3, false>>(level, colour, alpha, stored, width);
    else
        take_back ? vector_run<add_units<4, true>>(level, colour, alpha, stored, width)
                  : vector_run<add_units<4, false>>(level, colour, alpha, stored, width);
}
