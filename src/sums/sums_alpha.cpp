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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frames/thread_scratch.h"
#include "sums/linear_light.h"
#include "sums/vector_clones.h"
#include "tga/tga_decode.h"
#include "tga/tga_pixels.h"

namespace {

typedef std::uint32_t wide_word;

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
    static byte mean(std::uint64_t weighted, std::uint64_t alpha_sum)
    {
        return LINEAR ? linear_encode(linear_weightedMean(weighted, alpha_sum))
                      : sums_weightedMean(weighted, alpha_sum);
    }
};

#if defined(__SSE2__)
// c[0..12) += the blue, green and red of four pixels' products, the first
// three words of p[0..4), one pixel each, whose fourth word is 0.
inline void add_products(wide_word* c, const __m128i p[4])
{
    __m128i* const out = reinterpret_cast<__m128i*>(c);
    const __m128i v[3] = {
        _mm_or_si128(p[0], _mm_slli_si128(p[1], 12)),
        _mm_or_si128(_mm_srli_si128(p[1], 4), _mm_slli_si128(p[2], 8)),
        _mm_or_si128(_mm_srli_si128(p[2], 8), _mm_slli_si128(p[3], 4)),
    };
    for (int k = 0; k < 3; k++)
        _mm_storeu_si128(out + k, _mm_add_epi32(_mm_loadu_si128(out + k), v[k]));
}

// Four pixels at a time, for the sums of bytes: their alphas are added as
// four words at once, and each colour byte is multiplied by its pixel's
// alpha in a 16-bit lane, which holds a byte times a byte. (Sums of L take
// their values from a table, one lookup a byte: they are added one pixel at
// a time, which costs less than gathering the values into vectors.)
SUMS_VECTOR_CLONES
unsigned add_four_at_once(wide_word* c, wide_word* a, const byte* px, unsigned width)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i colours = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    unsigned x = 0;
    for (; x + 4 <= width; x += 4, px += 4 * TGA_CANVAS_PIXEL_BYTES, c += 12) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        __m128i* const alphas = reinterpret_cast<__m128i*>(a + x);
        _mm_storeu_si128(alphas, _mm_add_epi32(_mm_loadu_si128(alphas), _mm_srli_epi32(four, 24)));
        __m128i p[4];
        for (int half = 0; half < 2; half++) {
            const __m128i words = half == 0 ? _mm_unpacklo_epi8(four, zero) : _mm_unpackhi_epi8(four, zero);
            const __m128i weight = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xFF), 0xFF);
            const __m128i products = _mm_mullo_epi16(_mm_and_si128(words, colours), weight);
            p[2 * half] = _mm_unpacklo_epi16(products, zero);
            p[2 * half + 1] = _mm_unpackhi_epi16(products, zero);
        }
        add_products(c, p);
    }
    return x;
}
#endif

template <bool LINEAR>
void add_pixels(const sums& s, std::size_t at, const byte* px, unsigned width)
{
    wide_word* c = low_plane(s) + 3 * at;
    wide_word* a = alpha_plane(s) + at;
    unsigned x = 0;
#if defined(__SSE2__)
    if (!LINEAR)
        x = add_four_at_once(c, a, px, width);
    px += std::size_t(x) * TGA_CANVAS_PIXEL_BYTES;
    c += 3 * std::size_t(x);
#endif
    for (; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES, c += 3) {
        wide_word w = px[3];
        c[0] += mode<LINEAR>::colour_value(px[0]) * w;
        c[1] += mode<LINEAR>::colour_value(px[1]) * w;
        c[2] += mode<LINEAR>::colour_value(px[2]) * w;
        a[x] += w;
    }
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
bool rows(sums& s, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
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

// The average of the frames of both these sums and the opaque ones, whose
// frames count as alpha 255: into canvas, per colour channel sum(c x a) /
// sum(a) rounded to nearest, halves up, 0 where the sum of alpha is 0 (in
// linear light: the byte whose L is nearest to M = (sum(L x a) + sum(a) / 2)
// / sum(a), the upper one on a tie, the opaque sums being sums of L); into
// canvas_alpha(), the mean alpha sum(a) / frames rounded the same way.
template <bool LINEAR>
void finish(const sums& s, const sums* opaque_sums, std::size_t at, std::size_t n)
{
    constexpr int SHIFT = mode<LINEAR>::SHIFT;
    const std::uint64_t opaque = opaque_sums ? std::uint64_t(sums_counted(*opaque_sums)) : 0;
    const std::uint64_t frames = opaque + std::uint64_t(s.frames);
    const std::size_t BLOCK = 1024;
    dword plain[3 * 1024];
    byte* out_alpha = canvas_alpha();
    const wide_word* colour = low_plane(s);
    const wide_word* high = high_plane(s);
    const wide_word* alpha_sums = alpha_plane(s);
    for (std::size_t done = 0; done < n; done += BLOCK) {
        std::size_t count = n - done < BLOCK ? n - done : BLOCK;
        std::size_t p0 = at + done;
        // Sums no frame went into were never touched, and stay so.
        if (opaque > 0)
            sums_byteSums(*opaque_sums, 3 * p0, 3 * count, plain);
        else
            std::fill(plain, plain + 3 * count, 0);
        for (std::size_t i = 0; i < count; i++) {
            std::size_t p = p0 + i;
            std::uint64_t a = alpha_sums[p] + 255 * opaque;
            for (std::size_t c = 0; c < 3; c++) {
                std::uint64_t weighted = (std::uint64_t(high[3 * p + c]) << SHIFT) + colour[3 * p + c]
                    + 255ull * plain[3 * i + c];
                canvas[3 * p + c] = mode<LINEAR>::mean(weighted, a);
            }
            out_alpha[p] = byte((a + frames / 2) / frames);
        }
    }
}

constexpr unsigned PLANES[SUMS_PLANES_MAX] = {3 * sizeof(wide_word), sizeof(wide_word), 3 * sizeof(wide_word)};

} // namespace

const sums_kind SUMS_ALPHA = {
    {PLANES[0], PLANES[1], PLANES[2]}, 2, false, FRAMES_MAX, CARRY_FRAMES, CARRY_FRAMES,
    rows<false>, carry<false>, finish<false>, nullptr,
};

const sums_kind SUMS_ALPHA_LINEAR = {
    {PLANES[0], PLANES[1], PLANES[2]}, 2, false, FRAMES_MAX, LINEAR_WEIGHTED_CARRY_FRAMES, LINEAR_WEIGHTED_CARRY_FRAMES,
    rows<true>, carry<true>, finish<true>, nullptr,
};
