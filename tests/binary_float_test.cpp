// Fractions rounded to half and float exactly, ties to even: the values
// halfway between two numbers that no run of a few frames can reach.
#include <gtest/gtest.h>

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

} // namespace
