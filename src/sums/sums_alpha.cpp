// Alpha-weighted sums for frames with alpha (-any), and the average they give
// together with the sums of the run's frames without alpha.
//
// For every canvas pixel the sums hold, over the frames added, the sum of
// colour x alpha of each colour channel and the sum of alpha, in canvas
// order. The colour sums (blue, green, red of each pixel) are kept like the
// 16-bit sums, in two planes of 3 x pixels words: a frame adds into the low
// plane only, and every CARRY_FRAMES frames each band moves the bits from 31
// up into the high plane, so a colour sum is high x 2^31 + low. The alpha
// sums are one plane of pixels words, between the two: the high plane comes
// last and, like the 16-bit sums' high plane, is first written at a band's
// first carry, which a run of fewer frames never makes.
//
// A frame adds at most 255 x 255 to a colour sum: after a carry a low word is
// below 2^31, and CARRY_FRAMES such frames keep it below 2^32. Colour values
// of 16 bits times alpha (at most 65535 x 255 a frame) need a carry every 128
// frames; the high words hold either for every frame count the alpha sums
// accept.
//
// In linear light (SUMS_ALPHA_LINEAR) a colour sum is that of L of the byte
// times alpha (linear_light.h), at most 65535 x 255 a frame, under 2^24: each
// band moves the bits from 24 up into the high plane every
// LINEAR_WEIGHTED_CARRY_FRAMES frames, and a colour sum is high x 2^24 + low.
#include "sums/sums.h"

#include <algorithm>

#include "frames/thread_scratch.h"
#include "sums/alpha_pixels.h"
#include "sums/linear_light.h"
#include "sums/vector_level.h"
#include "tga/tga_decode.h"
#include "tga/tga_pixels.h"

namespace {

typedef dword wide_word;

enum { CARRY_FRAMES = 32768 };

// The most frames whose alpha sums stay exact: (2^32 - 1) / 255.
enum { FRAMES_MAX = int(ALPHA_SUM32_FRAMES) };

wide_word* low_plane(const sums& s)
{
    return reinterpret_cast<wide_word*>(sums_plane(s, 0));
}

wide_word* alpha_plane(const sums& s)
{
    return reinterpret_cast<wide_word*>(sums_plane(s, 1));
}

wide_word* high_plane(const sums& s)
{
    return reinterpret_cast<wide_word*>(sums_plane(s, 2));
}

// How each mode sums a colour: the amount a colour byte adds, times alpha,
// and the bit from which a carry moves a colour sum into its high word.
template <bool LINEAR>
struct mode {
    static constexpr int SHIFT = LINEAR ? 24 : 31;
    static wide_word colour_value(byte c)
    {
        return LINEAR ? LINEAR_FROM_BYTE[c] : c;
    }
};

template <bool LINEAR>
void add_pixels(const sums& s, std::size_t at, const byte* px, unsigned width)
{
    alpha_addPixels(LINEAR, low_plane(s) + 3 * at, alpha_plane(s) + at, px, width);
}

// A carry may have moved bits of the pixels' products into the high plane
// since they were added: the difference is taken of the whole sum.
template <bool LINEAR>
void take_back_pixels(const sums& s, std::size_t at, const byte* px, unsigned width)
{
    constexpr int SHIFT = mode<LINEAR>::SHIFT;
    wide_word* low = low_plane(s) + 3 * at;
    wide_word* high = high_plane(s) + 3 * at;
    wide_word* a = alpha_plane(s) + at;
    const wide_word low_mask = (wide_word(1) << SHIFT) - 1;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES) {
        for (int k = 0; k < 3; k++) {
            std::uint64_t sum = (std::uint64_t(high[3 * x + k]) << SHIFT) + low[3 * x + k]
                - std::uint64_t(mode<LINEAR>::colour_value(px[k])) * px[3];
            high[3 * x + k] = wide_word(sum >> SHIFT);
            low[3 * x + k] = wide_word(sum & low_mask);
        }
        a[x] -= px[3];
    }
}

template <bool LINEAR>
void add_or_take_back(const sums& s, std::size_t at, const byte* px, unsigned width, bool take_back)
{
    if (take_back)
        take_back_pixels<LINEAR>(s, at, px, width);
    else
        add_pixels<LINEAR>(s, at, px, width);
}

// Each stored row is decoded into canvas pixels and every pixel's colour
// times its alpha, and its alpha, are added. A row that cannot be decoded
// takes the rows of this chunk added before it back out. Stored 32-bit
// pixels are canvas pixels as they are (their unpacker copies them): rows of
// them stored left to right are added from the stored bytes.
template <bool LINEAR>
bool rows(sums& s, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    auto pixel_of_row = [&](unsigned i) { return std::size_t(tga_canvasRow(l, first + i)) * l.width; };
    if (l.decoder->unpack == tga_unpackBgra32 && !l.right_to_left) {
        for (unsigned i = 0; i < count; i++)
            add_or_take_back<LINEAR>(s, pixel_of_row(i), stored + i * l.row_bytes, l.width, take_back);
        return true;
    }
    byte* const decoded = scratch_mine().decoded;
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded)) {
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded))
                add_or_take_back<LINEAR>(s, pixel_of_row(i), decoded, l.width, !take_back);
            return false;
        }
        add_or_take_back<LINEAR>(s, pixel_of_row(i), decoded, l.width, take_back);
    }
    return true;
}

template <bool LINEAR>
void carry(sums& s, std::size_t at, std::size_t n)
{
    constexpr int SHIFT = mode<LINEAR>::SHIFT;
    wide_word* low = low_plane(s) + 3 * at;
    wide_word* high = high_plane(s) + 3 * at;
    const wide_word low_mask = (wide_word(1) << SHIFT) - 1;
    for (std::size_t i = 0; i < 3 * n; i++) {
        high[i] += low[i] >> SHIFT;
        low[i] &= low_mask;
    }
}

// q[i] = floor(x[i] / d[i]) for i < n, where x[i] < 2^53 and 1 <= d[i] <
// 2^53 are integers. In doubles, which hold both exactly, the quotient
// rounded is floor(x / d) whenever x < 2^53: a quotient that is not an
// integer lies at least 1 / d below the next one, further than its rounding
// error, x / d x 2^-53. Divisions of doubles go several to a vector, where
// 64-bit integers divide one at a time.
[[gnu::always_inline]] inline void divide(std::int32_t* q, const double* x, const double* d, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        q[i] = std::int32_t(x[i] / d[i]);
}

// Calls pixel(p0, i, count, weighted, a) for each pixel p0 + i of [at, at +
// n), a block of `count` pixels from p0 (at most SUMS_BLOCK) at a time, with
// its colour sums of c x a (of L x a) and its alpha sum, the opaque frames
// counted at alpha 255 with a colour sum of bytes times 255 (of L); then
// block(p0, count) for the block.
constexpr std::size_t SUMS_BLOCK = 512;

template <bool LINEAR, class Pixel, class Block>
[[gnu::always_inline]] inline void each_pixel(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n,
                                              Pixel pixel, Block block)
{
    constexpr int SHIFT = mode<LINEAR>::SHIFT;
    const std::uint64_t opaque = opaque_sums ? std::uint64_t(sums_counted(*opaque_sums)) : 0;
    dword plain[3 * SUMS_BLOCK] = {};
    const wide_word* colour = low_plane(s);
    const wide_word* high = high_plane(s);
    const wide_word* alpha_sums = alpha_plane(s);
    for (std::size_t done = 0; done < n; done += SUMS_BLOCK) {
        const std::size_t count = n - done < SUMS_BLOCK ? n - done : SUMS_BLOCK;
        const std::size_t p0 = at + done;
        // Sums no frame went into were never touched, and stay so.
        if (opaque > 0)
            sums_byteSums(*opaque_sums, 3 * p0, 3 * count, plain);
        for (std::size_t i = 0; i < count; i++) {
            const std::size_t p = p0 + i;
            std::uint64_t weighted[3];
            for (std::size_t c = 0; c < 3; c++)
                weighted[c] = (std::uint64_t(high[3 * p + c]) << SHIFT) + colour[3 * p + c]
                    + 255ull * plain[3 * i + c];
            pixel(p0, i, count, weighted, alpha_sums[p] + 255 * opaque);
        }
        block(p0, count);
    }
}

// The average of the frames of both these sums and the opaque ones, whose
// frames count as alpha 255: into the view's result, per colour channel sum(c x a) /
// sum(a) rounded to nearest, halves up, 0 where the sum of alpha is 0 (in
// linear light: the byte whose L is nearest to M = (sum(L x a) + sum(a) / 2)
// / sum(a), the upper one on a tie, the opaque sums being sums of L); into
// result_alpha(), the mean alpha sum(a) / frames rounded the same way. The
// frame limits of both sums keep sum(a) below 2^33 and a colour sum below
// 65535 x sum(a) < 2^49: every numerator is below 2^53, as divide takes it.
template <bool LINEAR>
void finish(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n)
{
    const std::uint64_t opaque = opaque_sums ? std::uint64_t(sums_counted(*opaque_sums)) : 0;
    const std::uint64_t frames = opaque + std::uint64_t(s.frames);
    // Colour sums [0, 3 count), then the alpha sums.
    double numerator[4 * SUMS_BLOCK], divisor[4 * SUMS_BLOCK];
    std::int32_t mean[4 * SUMS_BLOCK];
    byte* const out = s.view->result;
    byte* const out_alpha = s.view->result_alpha();
    each_pixel<LINEAR>(
        s, opaque_sums, at, n,
        [&](std::size_t, std::size_t i, std::size_t count, const std::uint64_t* weighted, std::uint64_t a) {
            for (std::size_t c = 0; c < 3; c++) {
                numerator[3 * i + c] = double(weighted[c] + a / 2);
                divisor[3 * i + c] = double(a == 0 ? 1 : a);
            }
            numerator[3 * count + i] = double(a + frames / 2);
            divisor[3 * count + i] = double(frames);
        },
        [&](std::size_t p0, std::size_t count) {
            vector_run<divide>(vector_levelHere(), mean, numerator, divisor, 4 * count);
            for (std::size_t i = 0; i < 3 * count; i++)
                out[3 * p0 + i] = LINEAR ? linear_encode(word(mean[i])) : byte(mean[i]);
            for (std::size_t i = 0; i < count; i++)
                out_alpha[p0 + i] = byte(mean[3 * count + i]);
        });
}

// The sums as they stand, with the opaque frames' at alpha 255: a colour sum
// of bytes times alpha is 257 times that in units; one of L is in units.
template <bool LINEAR>
void exact(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n, exact_pixel* out)
{
    each_pixel<LINEAR>(
        s, opaque_sums, at, n,
        [&](std::size_t p0, std::size_t i, std::size_t, const std::uint64_t* weighted, std::uint64_t a) {
            exact_pixel& px = out[p0 - at + i];
            for (std::size_t c = 0; c < 3; c++)
                px.colour[c] = LINEAR ? weighted[c] : 257 * weighted[c];
            px.weight = a;
        },
        [](std::size_t, std::size_t) {});
}

constexpr unsigned PLANES[SUMS_PLANES_MAX] = {3 * sizeof(wide_word), sizeof(wide_word), 3 * sizeof(wide_word)};

} // namespace

const sums_kind SUMS_ALPHA = {
    {PLANES[0], PLANES[1], PLANES[2]}, 2, false, FRAMES_MAX, CARRY_FRAMES, CARRY_FRAMES,
    rows<false>, carry<false>, finish<false>, nullptr, exact<false>, 255,
};

const sums_kind SUMS_ALPHA_LINEAR = {
    {PLANES[0], PLANES[1], PLANES[2]}, 2, false, FRAMES_MAX, LINEAR_WEIGHTED_CARRY_FRAMES, LINEAR_WEIGHTED_CARRY_FRAMES,
    rows<true>, carry<true>, finish<true>, nullptr, exact<true>, 255,
};
