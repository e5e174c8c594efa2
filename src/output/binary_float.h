// Exact rounding of fractions to IEEE 754 binary floating point: a double
// estimate decides only where its error bound leaves no doubt; near a tie
// the integers decide.
#pragma once

#include <cstdint>
#include <cstring>

// A binary interchange format: its stored fraction bits and exponent bias.
struct binary_format {
    int fraction_bits;
    int bias;
};
constexpr binary_format BINARY16 = {10, 15};  // half
constexpr binary_format BINARY32 = {23, 127}; // float

// The bits of the `format` number nearest to num / den, the one whose last
// fraction bit is 0 when num / den lies exactly halfway between two (ties to
// even), subnormal numbers included. 0 <= num <= den, 0 < den < 2^64: the
// value lies in [0, 1], where no rounding overflows.
std::uint32_t binary_nearest(std::uint64_t num, std::uint64_t den, binary_format format);

// A denominator shared by many fractions, with its reciprocal as a double
// worked out once.
struct binary_divisor {
    std::uint64_t den;
    double reciprocal;
    binary_format format;
};
// The same number, found by integer division alone: the way binary_nearest
// takes near a tie, where a double estimate cannot tell.
std::uint32_t binary_nearestExact(std::uint64_t num, std::uint64_t den, binary_format format);

namespace binary_detail {

// The bits of the number with exponent e (at least e_min) and q quanta of
// 2^(e - fraction_bits): q holds the implicit leading bit when normal, so
// the exponent field takes e - e_min, and a q rounded up to
// 2^(fraction_bits + 1) carries into it; a subnormal q below
// 2^fraction_bits leaves the field 0.
inline std::uint32_t bits(int e, int e_min, std::uint64_t q, binary_format format)
{
    return std::uint32_t((std::uint64_t(e - e_min) << format.fraction_bits) + q);
}

// The nearest number by the product of double(num) and the divisor's
// reciprocal, or ~0u where that cannot be trusted.
//
// Why it is exact where it answers: d = double(num) x double(1 /
// double(den)) takes four roundings to 53 bits, so |d - x| <= x (4 x 2^-53
// + 2^-103) < x x 2^-50.9 for x = num / den. With e the exponent of d
// (clamped to e_min) and t = d / 2^(e - fraction_bits), exact as a scaling
// by a power of two, t < 2^(fraction_bits + 1) and x < 2^(e + 1) (x <
// 2^e_min when subnormal), so |x - d| in quanta of 2^(e - fraction_bits) is
// below 2^(fraction_bits + 1 - 50.9) < 2^-25 for a float, and less for a
// half. The numbers next to d lie on the integers in quanta, and the
// rounding boundaries between them on the half integers, except just below
// 2^e, where the quanta halve and the nearest boundary lies a quarter
// quantum below 2^e. d rounds to floor(t) + (frac(t) > 1/2); whenever
// |frac(t) - 1/2| exceeds MARGIN = 2^-20, no boundary, neither a half
// integer nor that quarter below 2^e (t - 2^fraction_bits would be below
// 2^-25 there, frac near 0), lies between d and x, so x rounds the same.
// Ties and values near them (within 2^-20 quanta) go the integer way.
inline std::uint32_t nearest_by_double(std::uint64_t num, const binary_divisor& divisor)
{
    constexpr double MARGIN = 1.0 / (1 << 20);
    const binary_format format = divisor.format;
    const double d = double(num) * divisor.reciprocal;
    std::uint64_t d_bits;
    std::memcpy(&d_bits, &d, sizeof d_bits);
    const int e_min = 1 - format.bias;
    int e = int(d_bits >> 52) - 1023;
    if (e < e_min)
        e = e_min;
    const std::uint64_t scale_bits = std::uint64_t(format.fraction_bits - e + 1023) << 52;
    double scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    const double t = d * scale;
    std::uint64_t q = std::uint64_t(t);
    const double above_half = (t - double(q)) - 0.5;
    if (above_half < MARGIN && above_half > -MARGIN)
        return ~0u;
    q += above_half > 0;
    return bits(e, e_min, q, format);
}

} // namespace binary_detail

inline binary_divisor binary_divisorOf(std::uint64_t den, binary_format format)
{
    return {den, 1.0 / double(den), format};
}

// binary_nearest(num, d.den, d.format), faster.
inline std::uint32_t binary_nearestOver(std::uint64_t num, const binary_divisor& d)
{
    if (num == 0)
        return 0;
    const std::uint32_t fast = binary_detail::nearest_by_double(num, d);
    return fast != ~0u ? fast : binary_nearestExact(num, d.den, d.format);
}
