// L of 64 bytes at once, for the loops of sums of L on processors with
// AVX-512 (VECTOR_AVX512): the low and the high bytes of L are two tables of
// 256 bytes, each held in four 64-byte vectors, and a byte permute of two
// vectors looks up 64 bytes in 128 entries.
#pragma once

#include "sums/linear_light.h"
#include "sums/vector_level.h"

#if VECTOR_X86
#include <immintrin.h>

struct linear_vectors {
    __m512i low[4], high[4]; // entries [64 k, 64 k + 64) of each table
};

VECTOR_FOR_AVX512
inline linear_vectors linear_vectorTables()
{
    const linear_byteTables& t = linear_byteHalves();
    linear_vectors v;
    for (int k = 0; k < 4; k++) {
        v.low[k] = _mm512_load_si512(t.low + 64 * k);
        v.high[k] = _mm512_load_si512(t.high + 64 * k);
    }
    return v;
}

// *low, *high = the low and the high byte of L of each byte of `bytes`. A
// permute of two vectors takes an entry by an index's low 7 bits; its top
// bit picks which half of the table.
VECTOR_FOR_AVX512
inline void linear_lookUp64(const linear_vectors& t, __m512i bytes, __m512i* low, __m512i* high)
{
    const __mmask64 upper = _mm512_movepi8_mask(bytes);
    *low = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(t.low[0], bytes, t.low[1]),
                                  _mm512_permutex2var_epi8(t.low[2], bytes, t.low[3]));
    *high = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(t.high[0], bytes, t.high[1]),
                                   _mm512_permutex2var_epi8(t.high[2], bytes, t.high[3]));
}

// The 16 values L[b_j] as 32-bit words, j < 16, from the halves *low and
// *high that linear_lookUp64 gave, by `spread`: its byte 4 j is b_j's place
// in them, its byte 4 j + 1 that place + 64, its other bytes unused.
VECTOR_FOR_AVX512
inline __m512i linear_words(__m512i low, __m512i high, __m512i spread)
{
    return _mm512_maskz_permutex2var_epi8(0x3333333333333333ull, low, spread, high);
}
#endif
