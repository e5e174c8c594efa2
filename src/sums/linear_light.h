// Averaging in linear light: colour bytes are sRGB-encoded, so they are turned
// into amounts of light before they are summed and back into bytes after the
// mean. Pure functions over caller-owned buffers; the tables are constants.
//
// L[v] = round(65535 x f(v / 255)) for every byte v, with f the sRGB transfer
// function: f(c) = c / 12.92 for c <= 0.04045, ((c + 0.055) / 1.055)^2.4
// above. L[0] = 0, L[255] = 65535, and L rises strictly (by at least 19), so
// every byte keeps its own entry and the inverse below is exact on entries.
//
// Alpha is never converted: it is a weight, not an amount of light.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sums/vector_level.h"
#include "tga/tga.h"

// L, written out as numbers so that it is the same on every platform and
// needs no floating point at run time.
extern const std::array<word, 256> LINEAR_FROM_BYTE;

// For every M in 0..65535, the byte v whose L[v] is nearest to M; when M lies
// exactly halfway between L[v - 1] and L[v], v (the upper one). Derived from
// LINEAR_FROM_BYTE in integers when the program is compiled.
extern const std::array<byte, 65536> BYTE_FROM_LINEAR;

// L[v].
inline word linear_decode(byte v)
{
    return LINEAR_FROM_BYTE[v];
}

// The byte whose L is nearest to m, the upper one on a tie; linear_encode(L[v])
// is v for every v.
inline byte linear_encode(word m)
{
    return BYTE_FROM_LINEAR[m];
}

// L16[u] = round(65535 x f(u / 65535)) for every 16-bit unit u, the same
// curve for samples of 16 bits; L16[v x 257] = L[v] for every byte v.
word linear_decode16(word u);

// The table of L16, all 65536 entries, for loops that look up many.
const word* linear_units();

// The smallest unit u whose L16[u] is nearest to m; when m lies exactly
// halfway between two values of L16, the upper value's. Below about u =
// 34,600 several units share one L16 value, and only the smallest of them
// is ever given. Its table is made at the first call.
word linear_encode16(word m);

// Sum widths. A frame adds at most 65535 to a channel's sum of L and at most
// 65535 x 255 = 16,711,425 (under 2^24) to its sum of L x alpha; its alpha
// adds at most 255.
// - Sum of L: 32 bits hold it for up to LINEAR_SUM32_FRAMES frames; past that
//   it needs 64 bits, or a 32-bit low word whose bits from 16 up move into a
//   high word every 65535 frames (low then stays below 2^16 + 65535 x 65535,
//   under 2^32).
// - Sum of L x alpha: 32 bits hold only LINEAR_WEIGHTED_SUM32_FRAMES frames.
//   It needs 64 bits, or, as the alpha sums keep it, a 32-bit low and a 32-bit high
//   word with sum = high x 2^24 + low: a frame adds into low only, and every
//   LINEAR_WEIGHTED_CARRY_FRAMES frames the bits of low from 24 up move into
//   high. Then low stays below 2^24 + 256 x 16,711,425 < 2^32, and the pair is
//   exact up to 2^56 / 16,711,425 > 4.3 x 10^9 frames, more than an int counts.
// - Sum of alpha: 32 bits hold it for up to ALPHA_SUM32_FRAMES frames.
enum : std::uint32_t {
    LINEAR_SUM32_FRAMES = 65537,          // 65535 x 65537 = 2^32 - 1
    LINEAR_WEIGHTED_SUM32_FRAMES = 257,   // 16,711,425 x 257 < 2^32 <= 16,711,425 x 258
    LINEAR_WEIGHTED_CARRY_FRAMES = 256,
    ALPHA_SUM32_FRAMES = 16843009,        // 255 x 16,843,009 = 2^32 - 1
};

// M = (sum + n / 2) / n in integers: the mean of n values of L rounded to
// nearest, halves up. n > 0 and sum <= 65535 x n (sum is a sum of n entries
// of L, which 64 bits hold for any n).
word linear_mean(std::uint64_t sum, std::uint32_t n);

// M = (weighted + alpha_sum / 2) / alpha_sum in integers: the alpha-weighted
// mean, weighted = sum of L x alpha and alpha_sum = sum of alpha over the
// same frames (weighted <= 65535 x alpha_sum). 0 when alpha_sum is 0 (every
// frame transparent there). With the same alpha in every frame it equals
// linear_mean of the same L values.
word linear_weightedMean(std::uint64_t weighted, std::uint64_t alpha_sum);

// The low bytes and the high bytes of L, each table 64-byte aligned.
struct linear_byteTables {
    alignas(64) byte low[256];
    alignas(64) byte high[256];
};
const linear_byteTables& linear_byteHalves();

// For two adjacent bytes b0, b1 read as the 16-bit index b0 | b1 << 8, the
// word pair L[b0], L[b1] as one 32-bit value in memory order: one lookup
// decodes two bytes. 256 KiB, which stays in a core's second-level cache;
// made at its first use.
const std::uint32_t* linear_pairs();

// into[i] += L[from[i]] for i < n; the caller keeps every word below 2^32
// (LINEAR_SUM32_FRAMES additions from 0). into and from do not overlap.
void linear_addRow(dword* into, const byte* from, std::size_t n);

// linear_addRow by the loop of `level`, which the processor has.
void linear_addRowAt(vector_level level, dword* into, const byte* from, std::size_t n);

