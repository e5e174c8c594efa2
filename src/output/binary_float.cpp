#include "output/binary_float.h"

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
    return binary_detail::bits(e, e_min, q, format);
}

std::uint32_t binary_nearest(std::uint64_t num, std::uint64_t den, binary_format format)
{
    return binary_nearestOver(num, binary_divisorOf(den, format));
}
