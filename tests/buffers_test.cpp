// The buffers are weighed before they are allocated: each one together with
// the ones allocated before it.
#include <gtest/gtest.h>

#include <cstdio>

#include "quilmar/accumulate.h"
#include "quilmar/buffers.h"
#include "tga/tga.h"

namespace {

TEST(Buffers, EachIsWeighedWithTheOnesBeforeIt)
{
    canvas_tgah = tga_header{};
    canvas_tgah.Width = 100;
    canvas_tgah.Height = 10;
    const std::uint64_t pixel_buffer = 4 * 1000, sums = SUMS_BYTES_PER_PIXEL * 1000;
    struct weigh_case {
        std::uint64_t available;
        const char* first_line;
        const char* second_line; // nullptr: there is none
    };
    const weigh_case cases[] = {
        {pixel_buffer + sums - 1, " canvas allocation failed (", nullptr},
        {pixel_buffer + sums, " canvas buffer allocated (@", " image allocation failed ("},
        {2 * pixel_buffer + sums - 1, " canvas buffer allocated (@", " image allocation failed ("},
        {2 * pixel_buffer + sums, " canvas buffer allocated (@", " image buffer allocated (@"},
    };
    EXPECT_EQ(buffers_bytes(TGA_READ_DEFAULT), 2 * pixel_buffer + sums);
    for (const weigh_case& c : cases) {
        SCOPED_TRACE(c.available);
        testing::internal::CaptureStdout();
        int allocated = buffers_allocate(c.available, TGA_READ_DEFAULT);
        std::fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        buffers_release();
        EXPECT_EQ(allocated, c.second_line && out.find(" image buffer") != std::string::npos);
        std::size_t end = out.find('\n');
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_EQ(out.rfind(c.first_line, 0), 0u) << out;
        if (c.second_line) {
            EXPECT_EQ(out.find(c.second_line, end + 1), end + 1) << out;
        } else {
            EXPECT_EQ(out.size(), end + 1) << out;
        }
    }
    canvas_tgah = tga_header{};
}

} // namespace
