#include "sums/alpha_pixels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sums/linear_light.h"
#include "sums/linear_vectors.h"
#include "tga/tga_decode.h"

namespace {

template <bool LINEAR>
void add_one_at_a_time(dword* c, dword* a, const byte* px, unsigned width)
{
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES, c += 3) {
        const dword w = px[3];
        for (int k = 0; k < 3; k++)
            c[k] += (LINEAR ? dword(LINEAR_FROM_BYTE[px[k]]) : dword(px[k])) * w;
        a[x] += w;
    }
}

#if defined(__SSE2__)
// c[0..12) += the blue, green and red of four pixels' products, the first
// three words of p[0..4), one pixel each, whose fourth word is 0.
[[gnu::always_inline]] inline void add_products(dword* c, const __m128i p[4])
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

// The words L[b], L[g], L[r], 0 of two canvas pixels at px, one pair
// lookup (linear_pairs) and one lookup of L a pixel.
[[gnu::always_inline]] inline __m128i values_of_two(const std::uint32_t* pairs, const byte* px)
{
    std::uint64_t q[2];
    for (int i = 0; i < 2; i++) {
        const byte* p = px + TGA_CANVAS_PIXEL_BYTES * i;
        q[i] = pairs[p[0] | p[1] << 8] | std::uint64_t(LINEAR_FROM_BYTE[p[2]]) << 32;
    }
    return _mm_set_epi64x(std::int64_t(q[1]), std::int64_t(q[0]));
}

// Four pixels at a time: their alphas are added as four words at once, and
// the colour values of each pair of pixels, 16-bit words, are multiplied by
// their pixel's alpha in 16-bit lanes. A byte times a byte fits a lane; L
// times a byte takes the high half of the product too, whose low and high
// halves, interleaved, are the 32-bit products. The values of L come from
// the pair table, two bytes a lookup. Returns the pixels added, all but the
// last width % 4. Built for the base level and, in the three-operand forms,
// for AVX2.
template <bool LINEAR>
[[gnu::always_inline]] inline unsigned add_four_at_once(dword* c, dword* a, const byte* px, unsigned width)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i colours = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const std::uint32_t* const pairs = LINEAR ? linear_pairs() : nullptr;
    unsigned x = 0;
    for (; x + 4 <= width; x += 4, px += 4 * TGA_CANVAS_PIXEL_BYTES, c += 12) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
        __m128i* const alphas = reinterpret_cast<__m128i*>(a + x);
        _mm_storeu_si128(alphas, _mm_add_epi32(_mm_loadu_si128(alphas), _mm_srli_epi32(four, 24)));
        __m128i p[4];
        for (int half = 0; half < 2; half++) {
            const __m128i words = half == 0 ? _mm_unpacklo_epi8(four, zero) : _mm_unpackhi_epi8(four, zero);
            const __m128i weight = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xFF), 0xFF);
            if (LINEAR) {
                const __m128i values = values_of_two(pairs, px + 2 * TGA_CANVAS_PIXEL_BYTES * half);
                const __m128i low = _mm_mullo_epi16(values, weight), high = _mm_mulhi_epu16(values, weight);
                p[2 * half] = _mm_unpacklo_epi16(low, high);
                p[2 * half + 1] = _mm_unpackhi_epi16(low, high);
            } else {
                const __m128i products = _mm_mullo_epi16(_mm_and_si128(words, colours), weight);
                p[2 * half] = _mm_unpacklo_epi16(products, zero);
                p[2 * half + 1] = _mm_unpackhi_epi16(products, zero);
            }
        }
        add_products(c, p);
    }
    return x;
}

template <bool LINEAR>
unsigned add_four_base(dword* c, dword* a, const byte* px, unsigned width)
{
    return add_four_at_once<LINEAR>(c, a, px, width);
}
#endif

#if VECTOR_X86
template <bool LINEAR>
VECTOR_FOR_AVX2 unsigned add_four_avx2(dword* c, dword* a, const byte* px, unsigned width)
{
    return add_four_at_once<LINEAR>(c, a, px, width);
}

// For 16 pixels, the places in their 64 bytes of what colour sum 16 g + j
// (j < 16) adds, sum q being channel q % 3 of pixel q / 3: `colour` byte
// 4 j is the colour byte's place; `spread` byte 4 j is that place and byte
// 4 j + 1 that place + 64, as linear_words takes them; `alpha` byte 4 j is
// the place of the pixel's alpha.
struct sixteen_places {
    alignas(64) byte colour[3][64];
    alignas(64) byte spread[3][64];
    alignas(64) byte alpha[3][64];
};

constexpr sixteen_places places_of_sixteen()
{
    sixteen_places t{};
    for (int g = 0; g < 3; g++)
        for (int j = 0; j < 16; j++) {
            const int q = 16 * g + j, at = 4 * (q / 3) + q % 3;
            t.colour[g][4 * j] = byte(at);
            t.spread[g][4 * j] = byte(at);
            t.spread[g][4 * j + 1] = byte(64 + at);
            t.alpha[g][4 * j] = byte(4 * (q / 3) + 3);
        }
    return t;
}

constexpr sixteen_places SIXTEEN = places_of_sixteen();

// The alphas of the 16 pixels `pixels` as 32-bit words, 0 outside `these`.
// (The form under a mask spares a false warning of some compilers.)
VECTOR_FOR_AVX512 inline __m512i alpha_words(__mmask16 these, __m512i pixels)
{
    return _mm512_maskz_srli_epi32(these, pixels, 24);
}

// The products that colour sums 16 g + j of the 16 pixels `pixels` add,
// their places `colour_at` and `alpha_at` (sixteen_places); in linear light
// `low` and `high` are the halves of L of the pixels' bytes.
template <bool LINEAR>
VECTOR_FOR_AVX512 inline __m512i products(__m512i pixels, __m512i low, __m512i high, __m512i colour_at, __m512i alpha_at)
{
    constexpr __mmask64 FIRST_BYTES = 0x1111111111111111ull;
    const __m512i weight = _mm512_maskz_permutexvar_epi8(FIRST_BYTES, alpha_at, pixels);
    if constexpr (LINEAR)
        return _mm512_mullo_epi32(linear_words(low, high, colour_at), weight);
    // Two 16-bit lanes a word, (c, 0) and (a, 0): their dot product is c x a.
    return _mm512_madd_epi16(_mm512_maskz_permutexvar_epi8(FIRST_BYTES, colour_at, pixels), weight);
}

// Sixteen pixels at a time: each group of 16 colour sums gets its bytes and
// their pixels' alphas by byte permutes, as 32-bit words, and their
// products at once; in linear light the values come from L looked up in
// registers (linear_vectors.h). Whole blocks take no masks (a masked store
// costs several plain ones on some processors), the last width % 16 pixels
// are added under masks.
template <bool LINEAR>
VECTOR_FOR_AVX512 void add_sixteen_at_once(dword* c, dword* a, const byte* px, unsigned width)
{
    linear_vectors t = {};
    if constexpr (LINEAR)
        t = linear_vectorTables();
    __m512i colour_at[3], alpha_at[3];
    for (int g = 0; g < 3; g++) {
        colour_at[g] = _mm512_load_si512(LINEAR ? SIXTEEN.spread[g] : SIXTEEN.colour[g]);
        alpha_at[g] = _mm512_load_si512(SIXTEEN.alpha[g]);
    }
    unsigned x = 0;
    for (; x + 16 <= width; x += 16, px += 16 * TGA_CANVAS_PIXEL_BYTES, c += 48) {
        const __m512i pixels = _mm512_loadu_si512(px);
        _mm512_storeu_si512(a + x, _mm512_add_epi32(_mm512_loadu_si512(a + x), alpha_words(0xFFFF, pixels)));
        __m512i low = pixels, high = pixels;
        if constexpr (LINEAR)
            linear_lookUp64(t, pixels, &low, &high);
        for (int g = 0; g < 3; g++) {
            const __m512i p = products<LINEAR>(pixels, low, high, colour_at[g], alpha_at[g]);
            _mm512_storeu_si512(c + 16 * g, _mm512_add_epi32(_mm512_loadu_si512(c + 16 * g), p));
        }
    }
    if (x == width)
        return;
    const unsigned rest = width - x;
    const __m512i pixels = _mm512_maskz_loadu_epi8(~0ull >> (64 - 4 * rest), px);
    const __mmask16 alphas = __mmask16(0xFFFFu >> (16 - rest));
    const __m512i alpha_sums = _mm512_maskz_loadu_epi32(alphas, a + x);
    _mm512_mask_storeu_epi32(a + x, alphas, _mm512_add_epi32(alpha_sums, alpha_words(alphas, pixels)));
    __m512i low = pixels, high = pixels;
    if constexpr (LINEAR)
        linear_lookUp64(t, pixels, &low, &high);
    for (unsigned g = 0; 16 * g < 3 * rest; g++) {
        const unsigned words = 3 * rest - 16 * g < 16 ? 3 * rest - 16 * g : 16;
        const __mmask16 these = __mmask16(0xFFFFu >> (16 - words));
        const __m512i sum = _mm512_maskz_loadu_epi32(these, c + 16 * g);
        const __m512i p = products<LINEAR>(pixels, low, high, colour_at[g], alpha_at[g]);
        _mm512_mask_storeu_epi32(c + 16 * g, these, _mm512_add_epi32(sum, p));
    }
}
#endif

template <bool LINEAR>
void add_pixels(vector_level level, dword* c, dword* a, const byte* px, unsigned width)
{
    unsigned x = 0;
#if VECTOR_X86
    if (level == VECTOR_AVX512) {
        add_sixteen_at_once<LINEAR>(c, a, px, width);
        return;
    }
    if (level == VECTOR_AVX2)
        x = add_four_avx2<LINEAR>(c, a, px, width);
#endif
#if defined(__SSE2__)
    if (level == VECTOR_BASE)
        x = add_four_base<LINEAR>(c, a, px, width);
#endif
    (void)level;
    add_one_at_a_time<LINEAR>(c + 3 * std::size_t(x), a + x, px + std::size_t(x) * TGA_CANVAS_PIXEL_BYTES, width - x);
}

} // namespace

void alpha_addPixelsAt(vector_level level, bool linear, dword* colour, dword* alpha, const byte* px, unsigned width)
{
    if (linear)
        add_pixels<true>(level, colour, alpha, px, width);
    else
        add_pixels<false>(level, colour, alpha, px, width);
}

void alpha_addPixels(bool linear, dword* colour, dword* alpha, const byte* px, unsigned width)
{
    alpha_addPixelsAt(vector_levelHere(), linear, colour, alpha, px, width);
}
