// The log's running total is printed as printf's "%f" would print it, digit
// for digit: at ties, at carries into the whole part, for the totals of
// every run length, and for every kind of float.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "quilmar/fixed_six.h"

namespace {

std::string printed(float v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

void expect_as_printed(float v)
{
    char out[FIXED_SIX_BYTES];
    std::size_t n = fixed_six(v, out);
    ASSERT_GT(n, 0u) << printed(v);
    EXPECT_EQ(std::string(out, n), printed(v)) << "bits of " << v;
    EXPECT_EQ(std::strlen(out), n);
}

TEST(FixedSix, TextIsPrintfsForEdgeValues)
{
    const float values[] = {
        0.0f, -0.0f, 1.0f, -1.5f, 0.5f,
        1.0f / 128, 3.0f / 128, 5.0f / 128,         // halves of a millionth: ties to even
        0.0000005f, 0.00000049f, 0.0000015f,       // about half a millionth
        0.9999995f, 0.99999994f, 9.9999995f,       // rounding up carries into the whole part
        1e-10f, FLT_TRUE_MIN, FLT_MIN, -FLT_MIN,   // subnormal and smallest normal
        16777216.0f, 123456789.0f, 1e18f, 9.2e18f, // whole numbers up to 2^63
        0.1f, 0.2f, 0.3f, 1.0f / 3, 2.0f / 3,
    };
    for (float v : values)
        expect_as_printed(v);
}

// The totals a run of n frames logs: alpha = 1/n added frame by frame, also
// past n where frames are skipped.
TEST(FixedSix, TextIsPrintfsForTheTotalsOfRuns)
{
    for (int frames : {1, 2, 3, 7, 10, 200, 3000, 65537}) {
        const float alpha = float(1.0 / double(frames));
        float total = 0;
        for (int i = 0; i < frames + 5; i++) {
            total += alpha;
            expect_as_printed(total);
        }
    }
}

TEST(FixedSix, EveryExponentOfAFloatIsPrintedAsPrintfDoes)
{
    for (int e = -149; e < 63; e++)
        for (float m : {1.0f, 1.5f, 1.9999999f, 1.0000001f, 1.2345678f})
            expect_as_printed(std::ldexp(m, e));
}

TEST(FixedSix, InfinitiesNansAndHugeValuesAreLeftToPrintf)
{
    char out[FIXED_SIX_BYTES];
    for (float v : {INFINITY, -INFINITY, NAN, 9.3e18f, -1e30f, FLT_MAX})
        EXPECT_EQ(fixed_six(v, out), 0u) << v;
}

} // namespace
