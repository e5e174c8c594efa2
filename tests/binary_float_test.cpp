// Fractions rounded to half and float exactly, ties to even: the values
// halfway between two numbers that no run of a few frames can reach.
#include <gtest/gtest.h>

#include <vector>

#include "output/binary_float.h"

namespace {

TEST(BinaryFloat, FractionsRoundToTheNearestTiesToEven)
{
    struct rounding {
        const char* what;
        std::uint64_t num, den;
        binary_format format;
        std::uint32_t bits;
    };
    const std::uint64_t two25 = 1ull << 25;
    const rounding cases[] = {
        {"zero", 0, 7, BINARY16, 0x0000},
        {"one", 5, 5, BINARY16, 0x3C00},
        {"a third, half", 1, 3, BINARY16, 0x3555},
        {"a third, float", 1, 3, BINARY32, 0x3EAAAAAB},
        {"half of the least subnormal half: to 0", 1, two25, BINARY16, 0x0000},
        {"three halves of it: to 2 quanta", 3, two25, BINARY16, 0x0002},
        {"just above half the least subnormal: to it", two25 + 1, two25 * two25, BINARY16, 0x0001},
        {"just below: to 0", two25 - 1, two25 * two25, BINARY16, 0x0000},
        {"between the largest subnormal and the least normal: to even", (1ull << 11) - 1, two25, BINARY16, 0x0400},
        {"between 1 - 2^-11 and 1: to 1", (1ull << 12) - 1, 1ull << 12, BINARY16, 0x3C00},
        {"between 0.5 and the next half: to 0.5", 2049, 4096, BINARY16, 0x3800},
        {"between the next two halves: up to even", 2051, 4096, BINARY16, 0x3802},
        {"between 0.5 and the next float: to 0.5", (1ull << 24) + 1, two25, BINARY32, 0x3F000000},
        {"between the next two floats: up to even", (1ull << 24) + 3, two25, BINARY32, 0x3F000002},
        {"between 1 - 2^-24 and 1: to 1", two25 - 1, two25, BINARY32, 0x3F800000},
        {"just below the least subnormal half, over a denominator near 2^64: to it", (1ull << 40) - 1, ~0ull,
         BINARY16, 0x0001},
        {"a value of a large denominator", 65535ull * 254, 65535ull * 65535 * 255, BINARY32, 0x3B7F0000 + 0},
    };
    for (const rounding& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.den == 65535ull * 65535 * 255) {
            // 254 / (65535 x 255), checked against the float nearest to it
            // as the compiler rounds a constant expression.
            const float nearest = float(254.0L / (65535.0L * 255.0L));
            std::uint32_t expected;
            __builtin_memcpy(&expected, &nearest, 4);
            EXPECT_EQ(binary_nearest(c.num, c.den, c.format), expected);
            continue;
        }
        EXPECT_EQ(binary_nearest(c.num, c.den, c.format), c.bits);
        // The same fraction in larger terms, num x 2^shift past 64 bits
        // from some k on, rounds the same.
        for (int k = 1; c.num != 0 && 64 - __builtin_clzll(c.den) + k < 64; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(binary_nearest(c.num << k, c.den << k, c.format), c.bits);
        }
    }
}

// The boundaries between two numbers of a format below 1, as fractions
// mid / 2^scale: a few ties of every binade, at its ends, where the quanta
// double, and in its middle, and of the subnormals.
struct boundary {
    std::uint64_t mid;
    int scale;
};

std::vector<boundary> boundaries_of(binary_format format)
{
    std::vector<boundary> out;
    const int f = format.fraction_bits, e_min = 1 - format.bias;
    const std::uint64_t ks[] = {0, 1, 2, 3, 1ull << (f - 1), (1ull << f) - 2, (1ull << f) - 1};
    // In the binade [2^e, 2^(e+1)) the ties are (2 (2^f + k) + 1) x
    // 2^(e - f - 1), the last one next to 2^(e+1), where the quanta double.
    for (int e = -1; e >= e_min && f + 1 - e < 128; e--)
        for (std::uint64_t k : ks)
            out.push_back({2 * ((1ull << f) + k) + 1, f + 1 - e});
    // The subnormal ties, (2k + 1) x 2^(e_min - f - 1).
    if (f + 1 - e_min < 128)
        for (std::uint64_t k : ks)
            out.push_back({2 * k + 1, f + 1 - e_min});
    return out;
}

TEST(BinaryFloat, ADoubleEstimateAgreesWithTheIntegersAtAndAroundEveryKindOfTie)
{
    // Denominators of runs (65535 x alpha_unit x frames, alpha_unit x
    // frames), odd ones near 2^64, and powers of two times a few, which hold
    // the ties themselves.
    std::vector<std::uint64_t> dens = {1ull << 12,
                                  1ull << 25,
                                  3ull << 40,
                                  65535ull << 30,
                                  1ull << 63,
                                  1,
                                  3,
                                  200,
                                  255 * 200,
                                  65535ull * 200,
                                  65535ull * 255 * 7,
                                  65535ull * 65535 * 3,
                                  65535ull * 65535 * 1000003,
                                  (1ull << 63) + 12345,
                                  ~0ull};
    // And large ones of every bit pattern, which a double holds inexactly.
    for (std::uint64_t x = 88172645463325252ull, k = 0; k < 40; k++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        dens.push_back(x | 1ull << 63 >> (k % 11));
    }
    int checked = 0, ties = 0;
    for (binary_format format : {BINARY16, BINARY32}) {
        for (const boundary& b : boundaries_of(format)) {
            for (std::uint64_t den : dens) {
                // num / den nearest the boundary: floor(mid x den / 2^scale),
                // and exactly on it where the denominator allows.
                typedef unsigned __int128 wide;
                const wide product = wide(b.mid) * den;
                const wide at = product >> b.scale;
                const bool on_tie = (product & ((wide(1) << b.scale) - 1)) == 0;
                if (at > den)
                    continue;
                // Next to it, and as far off as a double's quotient of large
                // terms may err.
                for (int step = -48; step <= 48; step++) {
                    const std::int64_t delta = step < -24  ? -3 * (1ll << (-step - 25))
                                               : step > 24 ? 3 * (1ll << (step - 25))
                                                           : step;
                    if ((delta < 0 && at < wide(-delta)) || at + delta > den)
                        continue;
                    const std::uint64_t num = std::uint64_t(at + delta);
                    SCOPED_TRACE(testing::Message() << num << " / " << den << (on_tie && delta == 0 ? ", a tie" : "")
                                                    << ", fraction bits " << format.fraction_bits);
                    EXPECT_EQ(binary_nearest(num, den, format), binary_nearestExact(num, den, format));
                    checked++;
                    ties += on_tie && delta == 0;
                }
            }
        }
    }
    EXPECT_GT(ties, 50);
    EXPECT_GT(checked, 1000);
}

TEST(BinaryFloat, ADoubleEstimateAgreesWithTheIntegersOnTheFractionsOfARun)
{
    // Every colour sum of 3 frames of a 16-bit unit over 65535 x 65535 x 3,
    // and a stride through those of 200 frames of bytes with alpha.
    for (binary_format format : {BINARY16, BINARY32}) {
        const std::uint64_t den = 65535ull * 65535 * 3;
        for (std::uint64_t num = 0; num <= den; num += 65535ull * 7 + 13) {
            ASSERT_EQ(binary_nearest(num, den, format), binary_nearestExact(num, den, format)) << num;
        }
        const std::uint64_t den200 = 65535ull * 255 * 200;
        for (std::uint64_t num = 0; num <= den200; num += 997) {
            ASSERT_EQ(binary_nearest(num, den200, format), binary_nearestExact(num, den200, format)) << num;
        }
    }
}

} // namespace
