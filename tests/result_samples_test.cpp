// 16-bit units of exact means by a double estimate put right with integers:
// the same units as integer division gives, at and next to every half a
// weight allows.
#include <gtest/gtest.h>

#include "output/result_samples.h"

namespace {

TEST(ResultSamples, UnitsByTheDoubleEstimateEqualThoseByIntegerDivision)
{
    // Weights of runs: frames, frames x 255, frames x 65535 with alpha,
    // and large ones whose double is inexact.
    const std::uint64_t weights[] = {1,       2,          3,           200,     255 * 7,
                                     65535,   65535 * 200, 65535ull * 65535, (1ull << 40) + 1,
                                     (1ull << 46) - 3};
    for (bool linear : {false, true}) {
        for (std::uint64_t w : weights) {
            // Colours on a mean of u, half a unit on either side of it (where
            // halves go up), and one either side of those halves.
            for (std::uint64_t u : {0ull, 1ull, 2ull, 255ull, 32767ull, 34600ull, 65534ull, 65535ull}) {
                for (std::int64_t off : {-1ll, 0ll, 1ll}) {
                    for (std::uint64_t half_up : {0ull, 1ull}) {
                        // colour = u w + off + (w / 2 or (w + 1) / 2 when half_up).
                        const std::uint64_t base = u * w + (half_up ? (w + 1) / 2 : 0);
                        if ((off < 0 && base == 0) || base + off > 65535 * w)
                            continue;
                        const std::uint64_t c = base + off;
                        exact_pixel px = {{c, c > 0 ? c - 1 : 0, c / 2}, w};
                        std::uint16_t got[3];
                        samples_unitColours(px, linear, got);
                        for (int k = 0; k < 3; k++)
                            ASSERT_EQ(got[k], samples_unitColour(px.colour[k], w, linear))
                                << "colour " << px.colour[k] << " over " << w << (linear ? ", linear" : "");
                    }
                }
            }
        }
    }
    // Exact halves, the means whole after rounding up, over every even
    // weight up to 2^13: where an estimate a hair low truncates a unit short.
    for (std::uint64_t w = 2; w <= 1u << 13; w += 2) {
        for (std::uint64_t u = 0; u < 65535; u += 4099) {
            const std::uint64_t c = u * w + w / 2;
            exact_pixel px = {{c, c + w, c + 7 * w}, w};
            std::uint16_t got[3];
            samples_unitColours(px, false, got);
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(got[k], samples_unitColour(px.colour[k], w, false)) << "colour " << px.colour[k] << " over " << w;
        }
    }
    exact_pixel none = {{0, 0, 0}, 0};
    std::uint16_t got[3] = {1, 1, 1};
    samples_unitColours(none, false, got);
    EXPECT_EQ(got[0] + got[1] + got[2], 0);
}

} // namespace
