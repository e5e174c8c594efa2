// Linear light: the table, its inverse, the two means and the row converters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixture/vector_levels.h"
#include "sums/linear_light.h"

namespace {

const std::vector<std::uint32_t> FRAME_COUNTS = {1, 2, 3, 7, 128, 255, 256, 257, 65537, 8421504, 2147483647};

long double srgb_to_linear(long double c)
{
    return c <= 0.04045L ? c / 12.92L : std::pow((c + 0.055L) / 1.055L, 2.4L);
}

int L(int v)
{
    return LINEAR_FROM_BYTE[std::size_t(v)];
}

// The byte a brute-force search finds nearest to m, the upper one on a tie.
int nearest_byte(int m)
{
    int best = 0;
    for (int v = 1; v < 256; v++)
        if (std::abs(L(v) - m) <= std::abs(L(best) - m))
            best = v;
    return best;
}

// L16, for samples of 16 bits, is the same curve: it agrees with L on every
// byte's unit v x 257, starts at 0, ends at 65535 and never falls.
TEST(LinearLight, TheTableOfUnitsAgreesWithTheTableOfBytes)
{
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(linear_decode16(word(v * 257)), L(v)) << "v " << v;
    for (unsigned u = 0; u < 65536; u += 97) {
        long double exact = 65535.0L * srgb_to_linear(u / 65535.0L);
        EXPECT_NEAR(linear_decode16(word(u)), exact, 0.5L + 1e-6L) << "u " << u;
    }
    for (unsigned u = 1; u < 65536; u++)
        ASSERT_LE(linear_decode16(word(u - 1)), linear_decode16(word(u))) << "u " << u;
    EXPECT_EQ(linear_decode16(65535), 65535);
}

TEST(LinearLight, TableIsTheRoundedTransferFunction)
{
    for (int v = 0; v < 256; v++) {
        long double exact = 65535.0L * srgb_to_linear(v / 255.0L);
        EXPECT_EQ(L(v), std::lround(exact)) << "v " << v;
        // No entry lies so near a half that the test's own pow could round it
        // the other way.
        EXPECT_LT(std::fabs(exact - L(v)), 0.499L) << "v " << v;
    }
    EXPECT_EQ(L(0), 0);
    EXPECT_EQ(L(255), 65535);
}

TEST(LinearLight, TableRisesStrictly)
{
    for (int v = 1; v < 256; v++)
        EXPECT_LT(L(v - 1), L(v)) << "v " << v;
}

TEST(LinearLight, EncodeIsTheNearestEntryForEveryValue)
{
    for (int m = 0; m < 65536; m++)
        ASSERT_EQ(linear_encode(word(m)), nearest_byte(m)) << "M " << m;
}

TEST(LinearLight, HalfwayGoesToTheUpperEntry)
{
    // L[0] = 0 and L[1] = 20: 10 is halfway.
    EXPECT_EQ(linear_encode(10), 1);
    EXPECT_EQ(linear_encode(9), 0);
    int ties = 0;
    for (int v = 1; v < 256; v++) {
        int twice = L(v - 1) + L(v);
        if (twice % 2 != 0)
            continue;
        ties++;
        EXPECT_EQ(linear_encode(word(twice / 2)), v) << "v " << v;
        EXPECT_EQ(linear_encode(word(twice / 2 - 1)), v - 1) << "v " << v;
    }
    EXPECT_GT(ties, 100);
}

TEST(LinearLight, BlackAndWhiteAverageTo188)
{
    word m = linear_mean(std::uint64_t(L(0)) + L(255), 2);
    EXPECT_EQ(m, 32768);
    // 32768 lies 201 above L[187] = 32567 and 189 below L[188] = 32957.
    EXPECT_EQ(L(187), 32567);
    EXPECT_EQ(L(188), 32957);
    EXPECT_EQ(linear_encode(m), 188);
}

TEST(LinearLight, IdenticalFramesStayIdentical)
{
    for (std::uint32_t n : FRAME_COUNTS)
        for (int v = 0; v < 256; v++) {
            word m = linear_mean(std::uint64_t(n) * L(v), n);
            ASSERT_EQ(m, L(v)) << "v " << v << ", " << n << " frames";
            ASSERT_EQ(linear_encode(m), v) << "v " << v << ", " << n << " frames";
            for (std::uint64_t a : {1, 128, 255}) {
                word w = linear_weightedMean(n * a * L(v), n * a);
                ASSERT_EQ(w, L(v)) << "v " << v << ", alpha " << a << ", " << n << " frames";
            }
        }
}

TEST(LinearLight, MeansRoundHalvesUp)
{
    struct mean_case {
        std::uint64_t sum;
        std::uint32_t n;
        word mean;
    };
    for (const mean_case& c : std::vector<mean_case>{
             {0, 1, 0}, {5, 2, 3}, {4, 3, 1}, {5, 3, 2}, {1, 2, 1}, {1, 3, 0},
             {65535 + 65534, 2, 65535}, {3ull * 65535 - 2, 3, 65534}, {65535ull * 2147483647, 2147483647, 65535}}) {
        EXPECT_EQ(linear_mean(c.sum, c.n), c.mean) << c.sum << " / " << c.n;
        EXPECT_EQ(linear_weightedMean(c.sum, c.n), c.mean) << c.sum << " / " << c.n;
    }
}

TEST(LinearLight, SameAlphaEverywhereGivesThePlainMean)
{
    const std::vector<std::vector<int>> sequences = {{0, 255}, {1, 2}, {0, 0, 1}, {10, 11, 12, 200}, {255, 254, 3}, {7, 8, 9, 10, 11}};
    for (const std::vector<int>& values : sequences)
        for (std::uint64_t a : {1, 2, 3, 85, 128, 254, 255}) {
            std::uint64_t sum = 0;
            for (int v : values)
                sum += L(v);
            const std::uint32_t n = std::uint32_t(values.size());
            EXPECT_EQ(linear_weightedMean(sum * a, n * a), linear_mean(sum, n)) << "alpha " << a << ", sum " << sum;
        }
}

TEST(LinearLight, AlphaWeightsTheLightByHand)
{
    // White with alpha 255 over black with alpha 85: sum L x a = 65535 x 255
    // = 16,711,425, sum a = 340, M = (16,711,425 + 170) / 340 = 49151; that
    // lies 301 above L[224] = 48850 and 193 below L[225] = 49344, so 225. The
    // plain linear mean of the two would be 188, the byte mean 191.
    std::uint64_t weighted = std::uint64_t(L(255)) * 255 + std::uint64_t(L(0)) * 85;
    EXPECT_EQ(weighted, 16711425u);
    word m = linear_weightedMean(weighted, 255 + 85);
    EXPECT_EQ(m, 49151);
    EXPECT_EQ(L(224), 48850);
    EXPECT_EQ(L(225), 49344);
    EXPECT_EQ(linear_encode(m), 225);
    // A frame of alpha 0 adds nothing: 200 at 255 beside anything at 0 stays 200.
    EXPECT_EQ(linear_encode(linear_weightedMean(std::uint64_t(L(200)) * 255 + std::uint64_t(L(17)) * 0, 255)), 200);
    // Transparent everywhere: 0.
    EXPECT_EQ(linear_weightedMean(0, 0), 0);
}

TEST(LinearLight, SumWidthsAreTheExactLimits)
{
    const std::uint64_t full = 0xFFFFFFFFull;
    const std::uint64_t weighted_frame = 65535ull * 255;
    EXPECT_LE(65535ull * LINEAR_SUM32_FRAMES, full);
    EXPECT_GT(65535ull * (LINEAR_SUM32_FRAMES + 1), full);
    EXPECT_LE(weighted_frame * LINEAR_WEIGHTED_SUM32_FRAMES, full);
    EXPECT_GT(weighted_frame * (LINEAR_WEIGHTED_SUM32_FRAMES + 1), full);
    EXPECT_LE(255ull * ALPHA_SUM32_FRAMES, full);
    EXPECT_GT(255ull * (ALPHA_SUM32_FRAMES + 1), full);
    // The weighted carry: below 2^24 after a carry, then a carry's worth of frames.
    EXPECT_LE((1ull << 24) - 1 + weighted_frame * LINEAR_WEIGHTED_CARRY_FRAMES, full);
    EXPECT_GE(((1ull << 56) - 1) / weighted_frame, 2147483647ull);
}

// A row that holds every byte value, then some in a scrambled order, of odd length.
std::vector<byte> test_row()
{
    std::vector<byte> row;
    for (int v = 0; v < 256; v++)
        row.push_back(byte(v));
    for (int i = 0; i < 97; i++)
        row.push_back(byte(i * 149 + 31));
    return row;
}

TEST(LinearLight, RowsAddIntoSums)
{
    const std::vector<byte> row = test_row();
    std::vector<dword> sums(row.size() + 1);
    for (std::size_t i = 0; i < sums.size(); i++)
        sums[i] = dword(i * 65535);
    linear_addRow(sums.data(), row.data(), row.size());
    linear_addRow(sums.data(), row.data(), row.size());
    for (std::size_t i = 0; i < row.size(); i++)
        ASSERT_EQ(sums[i], i * 65535 + 2 * L(row[i])) << "byte " << i;
    EXPECT_EQ(sums[row.size()], row.size() * 65535);

    // The last frame a word can take: 65537 frames of white fill it exactly.
    dword full = 65535u * (LINEAR_SUM32_FRAMES - 1);
    const byte white = 255;
    linear_addRow(&full, &white, 1);
    EXPECT_EQ(full, 0xFFFFFFFFu);
}

// Every level's loop, over every length up to 200 bytes (every tail of the
// 8-, 16- and 64-byte blocks) and from every alignment within a 64-byte
// block, adds L of each byte into its own sum, against a loop of one byte at
// a time, and leaves the words on either side of the row alone. The sums
// start near the top of their words, so a word the loop added twice or
// widened wrong ends up far from the reference.
TEST(LinearLight, EveryLevelsLoopAddsRowsOfEveryLengthAndAlignment)
{
    std::mt19937 random(20261231);
    std::vector<byte> from(200 + 64);
    for (byte& b : from) {
        const unsigned r = unsigned(random() % 512);
        b = r < 64 ? 0 : r < 128 ? 255 : r < 160 ? 128 : r < 192 ? 127 : byte(r);
    }
    for (vector_level level : vector_levelsHere())
        for (std::size_t start : {0u, 1u, 3u, 17u, 63u})
            for (std::size_t n = 0; n <= 200; n++) {
                SCOPED_TRACE(::testing::Message() << "level " << int(level) << ", start " << start << ", " << n << " bytes");
                enum { GUARD = 20 };
                std::vector<dword> sums(GUARD + n + GUARD), want;
                for (std::size_t i = 0; i < sums.size(); i++)
                    sums[i] = dword(0xFFFFFFFFu - 65535u * 3 - 7 * i);
                want = sums;
                for (std::size_t i = 0; i < n; i++)
                    want[GUARD + i] += 2u * dword(L(from[start + i]));
                linear_addRowAt(level, sums.data() + GUARD, from.data() + start, n);
                linear_addRowAt(level, sums.data() + GUARD, from.data() + start, n);
                ASSERT_EQ(sums, want);
            }
}

} // namespace

