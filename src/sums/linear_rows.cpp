// Adding rows of colour bytes into sums of L (linear_addRow), by the loop of
// each vector level.
#include <cstring>

#include "sums/linear_light.h"
#include "sums/linear_vectors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The table of linear_pairs.
struct pair_table {
    std::uint32_t pairs[65536];
    pair_table()
    {
        for (unsigned i = 0; i < 65536; i++) {
            word w[2] = {LINEAR_FROM_BYTE[i & 0xFF], LINEAR_FROM_BYTE[i >> 8]};
            std::memcpy(&pairs[i], w, sizeof w);
        }
    }
};


// into[k] += the word k of the pairs p[0..4) laid out in memory order, for
// k < 8: L of eight bytes added at once.
inline void add_pairs(dword* into, const std::uint32_t p[4])
{
#if defined(__SSE2__)
    const __m128i first = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(p[0])), _mm_cvtsi32_si128(int(p[1])));
    const __m128i second = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(p[2])), _mm_cvtsi32_si128(int(p[3])));
    const __m128i words = _mm_unpacklo_epi64(first, second);
    const __m128i zero = _mm_setzero_si128();
    __m128i* const out = reinterpret_cast<__m128i*>(into);
    _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_unpacklo_epi16(words, zero)));
    _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_unpackhi_epi16(words, zero)));
#else
    word w[8];
    std::memcpy(w, p, sizeof w);
    for (int k = 0; k < 8; k++)
        into[k] += w[k];
#endif
}

// Eight bytes at a time are decoded by four lookups and added at once, the
// words never stored: that took two thirds of the time of decoding a block
// into memory and adding it in a second pass. An index read from memory is
// byte i | byte i + 1 << 8 on this little-endian target, as the pairs are
// laid out. Returns the bytes added, all but the last n % 8.
std::size_t add_eight_at_once(dword* into, const byte* from, std::size_t n)
{
    const std::uint32_t* const pairs = linear_pairs();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, from + i, 8);
        const std::uint32_t p[4] = {pairs[eight & 0xFFFF], pairs[(eight >> 16) & 0xFFFF], pairs[(eight >> 32) & 0xFFFF],
                                    pairs[eight >> 48]};
        add_pairs(into + i, p);
    }
    return i;
}

#if VECTOR_X86
// Sixteen bytes at a time: the eight pairs go into two 16-byte vectors,
// which widen into two 32-byte vectors of sums. Returns the bytes added, all
// but the last n % 16.
VECTOR_FOR_AVX2
std::size_t add_sixteen_at_once(dword* into, const byte* from, std::size_t n)
{
    const std::uint32_t* const pairs = linear_pairs();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int half = 0; half < 2; half++) {
            std::uint64_t eight;
            std::memcpy(&eight, from + i + 8 * half, 8);
            __m128i words = _mm_cvtsi32_si128(int(pairs[eight & 0xFFFF]));
            words = _mm_insert_epi32(words, int(pairs[(eight >> 16) & 0xFFFF]), 1);
            words = _mm_insert_epi32(words, int(pairs[(eight >> 32) & 0xFFFF]), 2);
            words = _mm_insert_epi32(words, int(pairs[eight >> 48]), 3);
            __m256i* const out = reinterpret_cast<__m256i*>(into + i + 8 * half);
            _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), _mm256_cvtepu16_epi32(words)));
        }
    return i;
}

// The places of bytes 16 g + j, j < 16, in the halves that
// linear_lookUp64 gives, as linear_words takes them.
struct spread_table {
    alignas(64) byte at[4][64];
};

constexpr spread_table spread_of_blocks()
{
    spread_table t{};
    for (int g = 0; g < 4; g++)
        for (int j = 0; j < 16; j++) {
            t.at[g][4 * j] = byte(16 * g + j);
            t.at[g][4 * j + 1] = byte(64 + 16 * g + j);
        }
    return t;
}

constexpr spread_table SPREAD = spread_of_blocks();

// Sixty-four bytes at a time, with no table in memory and no lookup a byte;
// the last n % 64 under masks. Whole blocks take no masks: a masked store
// of 64 bytes costs several times a plain one on some processors.
VECTOR_FOR_AVX512
void add_sixty_four_at_once(dword* into, const byte* from, std::size_t n)
{
    const linear_vectors t = linear_vectorTables();
    __m512i spread[4];
    for (int g = 0; g < 4; g++)
        spread[g] = _mm512_load_si512(SPREAD.at[g]);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i low, high;
        linear_lookUp64(t, _mm512_loadu_si512(from + i), &low, &high);
        for (int g = 0; g < 4; g++) {
            dword* const out = into + i + 16 * g;
            _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_loadu_si512(out), linear_words(low, high, spread[g])));
        }
    }
    if (i == n)
        return;
    const std::size_t rest = n - i;
    __m512i low, high;
    linear_lookUp64(t, _mm512_maskz_loadu_epi8(~0ull >> (64 - rest), from + i), &low, &high);
    for (unsigned g = 0; 16 * g < rest; g++) {
        const std::size_t words = rest - 16 * g < 16 ? rest - 16 * g : 16;
        const __mmask16 these = __mmask16(0xFFFFu >> (16 - words));
        dword* const out = into + i + 16 * g;
        const __m512i sum = _mm512_maskz_loadu_epi32(these, out);
        _mm512_mask_storeu_epi32(out, these, _mm512_add_epi32(sum, linear_words(low, high, spread[g])));
    }
}
#endif

} // namespace

const std::uint32_t* linear_pairs()
{
    static const pair_table table;
    return table.pairs;
}

void linear_addRowAt(vector_level level, dword* into, const byte* from, std::size_t n)
{
    std::size_t i = 0;
#if VECTOR_X86
    if (level == VECTOR_AVX512) {
        add_sixty_four_at_once(into, from, n);
        return;
    }
    if (level == VECTOR_AVX2)
        i = add_sixteen_at_once(into, from, n);
#else
    (void)level;
#endif
    i += add_eight_at_once(into + i, from + i, n - i);
    for (; i < n; i++)
        into[i] += LINEAR_FROM_BYTE[from[i]];
}

void linear_addRow(dword* into, const byte* from, std::size_t n)
{
    linear_addRowAt(vector_levelHere(), into, from, n);
}
