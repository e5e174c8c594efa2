// Places in run-length packets: pieces expanded from any place the packets
// were marked at are the pixels the whole frame expands to, and packets that
// end early reach the last pixel for neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixture/tga_bytes.h"
#include "tga/tga_run_cursor.h"
#include "tga/tga_runs.h"

namespace {

struct lcg {
    std::uint32_t state;
    unsigned next(unsigned below)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    }
};

// Packets of `size`-byte pixels for `total` pixels, repeat and raw at
// random, of 1 to 128 pixels, the last cut at the image end as a producer
// may: a raw one holds only the pixels up to it.
bytes packets(unsigned size, std::uint64_t total, lcg& random)
{
    bytes in;
    for (std::uint64_t done = 0; done < total;) {
        const unsigned n = 1 + random.next(random.next(4) == 0 ? 128 : 6);
        const bool repeat = random.next(2) == 0;
        in.push_back(std::uint8_t((repeat ? 0x80 : 0) | (n - 1)));
        const std::uint64_t stored = repeat ? 1 : std::min<std::uint64_t>(n, total - done);
        for (std::uint64_t i = 0; i < stored * size; i++)
            in.push_back(std::uint8_t(random.next(256)));
        done += n;
    }
    return in;
}

bytes whole_expansion(const bytes& in, unsigned size, std::uint64_t total, std::uint64_t* written)
{
    bytes out(total * size);
    tga_expandRuns(in.data(), in.size(), size, out.data(), total, written);
    return out;
}

TEST(RunCursor, PiecesFromAnyMarkExpandAsTheWholeFrameDoes)
{
    for (unsigned size = 1; size <= 4; size++)
        for (std::uint32_t round = 0; round < 40; round++) {
            SCOPED_TRACE("pixel bytes " + std::to_string(size) + ", round " + std::to_string(round));
            lcg random{round * 7919u + size};
            const std::uint64_t total = 1 + random.next(round % 2 ? 3000 : 200);
            const bytes in = packets(size, total, random);
            std::uint64_t written = 0;
            const bytes want = whole_expansion(in, size, total, &written);
            ASSERT_EQ(written, total);
            // Ascending starts, some equal, the first pixel and the last among them.
            std::vector<std::uint64_t> starts = {0, total - 1};
            for (int i = 0; i < 12; i++)
                starts.push_back(random.next(unsigned(total)));
            starts.push_back(starts.back());
            std::sort(starts.begin(), starts.end());
            std::vector<tga_runCursor> marks(starts.size(), tga_runCursor{~std::size_t(0), 0});
            ASSERT_TRUE(tga_markRuns(in.data(), in.size(), size, total, starts.data(), int(starts.size()), marks.data()));
            for (std::size_t s = 0; s < starts.size(); s++) {
                tga_runCursor at = marks[s];
                ASSERT_LT(at.at, in.size());
                // From each mark on, pieces of a few pixels to the image end.
                for (std::uint64_t p = starts[s]; p < total;) {
                    const std::uint64_t piece = std::min<std::uint64_t>(total - p, 1 + random.next(300));
                    bytes out(piece * size + 4, 0xEE);
                    ASSERT_EQ(tga_expandFrom(in.data(), in.size(), size, &at, out.data(), piece), piece);
                    ASSERT_TRUE(std::equal(out.begin(), out.end() - 4, want.begin() + std::ptrdiff_t(p * size)))
                        << "from pixel " << p << ", a piece of " << piece << ", marked at " << starts[s];
                    for (std::size_t i = piece * size; i < out.size(); i++)
                        ASSERT_EQ(out[i], 0xEE) << "written past the piece";
                    p += piece;
                }
            }
        }
}

// Cut anywhere, packets reach the last pixel for tga_markRuns exactly when
// they do for tga_expandRuns, and tga_expandFrom expands as many pixels as it
// does, reading nothing past the bytes given (each input its own buffer).
TEST(RunCursor, PacketsEndingEarlyReachTheLastPixelForNeither)
{
    for (unsigned size = 1; size <= 4; size++) {
        SCOPED_TRACE("pixel bytes " + std::to_string(size));
        lcg random{size};
        const std::uint64_t total = 700;
        const bytes in = packets(size, total, random);
        for (std::size_t length = 0; length <= in.size(); length++) {
            const bytes cut(in.begin(), in.begin() + std::ptrdiff_t(length));
            std::uint64_t whole = 0;
            const bytes want = whole_expansion(cut, size, total, &whole);
            const std::uint64_t start = 0;
            tga_runCursor mark = {~std::size_t(0), 0};
            EXPECT_EQ(tga_markRuns(cut.data(), cut.size(), size, total, &start, 1, &mark), whole == total)
                << length << " bytes";
            tga_runCursor at = {0, 0};
            bytes out(total * size);
            ASSERT_EQ(tga_expandFrom(cut.data(), cut.size(), size, &at, out.data(), total), whole) << length << " bytes";
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(whole * size), want.begin()));
        }
    }
}

} // namespace
