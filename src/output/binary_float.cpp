#include "output/binary_float.h"

#include <cstring>

namespace {

typedef unsigned __int128 wide;

int bit_length(std::uint64_t x)
{
    return x == 0 ? 0 : 64 - __builtin_clzll(x);
}

// scaled / den rounded to nearest, ties to even; the quotient below 2^64,
// and twice the rest below 2^64 for a 64-bit Word.
template <typename Word>
std::uint64_t nearest_quotient(Word scaled, std::uint64_t den)
{
    std::uint64_t q = std::uint64_t(scaled / den);
    const Word twice_rest = 2 * (scaled % den);
    if (twice_rest > den || (twice_rest == den && (q & 1) != 0))
        q++;
    return q;
}

// The bits of the number with exponent e (at least e_min) and q quanta of
// 2^(e - fraction_bits): q holds the implicit leading bit when normal, so
// the exponent field takes e - e_min, and a q rounded up to
// 2^(fraction_bits + 1) carries into it; a subnormal q below
// 2^fraction_bits leaves the field 0.
std::uint32_t binary_bits(int e, int e_min, std::uint64_t q, binary_format format)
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
std::uint32_t nearest_by_double(std::uint64_t num, const binary_divisor& divisor)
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
    return binary_bits(e, e_min, q, format);
}

} // namespace

std::uint32_t binary_nearestExact(std::uint64_t num, std::uint64_t den, binary_format format)
{
    if (num == 0)
        return 0;
    // e with 2^e <= num / den < 2^(e + 1); e <= 0 and e > -64.
    int e = bit_length(num) - bit_length(den);
    if (e >= 0 ? wide(num) < (wide(den) << e) : (wide(num) << -e) < wide(den))
        e--;
    // Below the smallest normal exponent the quantum stays that of the
    // subnormals, 2^(e_min - fraction_bits).
    const int e_min = 1 - format.bias;
    if (e < e_min)
        e = e_min;
    // q = num / den in quanta of 2^(e - fraction_bits): below 2^(fraction_bits
    // + 1), and num x 2^shift below den x 2^(fraction_bits + 1) < 2^89.
    const int shift = format.fraction_bits - e;
    // The sums of a run mostly leave num x 2^shift below 2^63, where a
    // 64-bit division, several times as fast, gives the same quotient.
    const std::uint64_t q = bit_length(num) + shift < 64 ? nearest_quotient(num << shift, den)
                                                         : nearest_quotient(wide(num) << shift, den);
    return binary_bits(e, e_min, q, format);
}

binary_divisor binary_divisorOf(std::uint64_t den, binary_format format)
{
    return {den, 1.0 / double(den), format};
}

std::uint32_t binary_nearestOver(std::uint64_t num, const binary_divisor& d)
{
    if (num == 0)
        return 0;
    const std::uint32_t fast = nearest_by_double(num, d);
    return fast != ~0u ? fast : binary_nearestExact(num, d.den, d.format);
}

std::uint32_t binary_nearest(std::uint64_t num, std::uint64_t den, binary_format format)
{
    return binary_nearestOver(num, binary_divisorOf(den, format));
}
