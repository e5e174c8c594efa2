// The post-filters over small canvases set up in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

#include "filters/post_filters.h"
#include "fixture/tga_bytes.h"
#include "tga/tga.h"

namespace {

typedef void (*pass_fn)(byte* px, unsigned width, std::uint64_t pixels);

// Runs `pass` over a width x height canvas holding `pixels` and returns it.
bytes filtered(unsigned width, unsigned height, bytes pixels, pass_fn pass)
{
    pass(pixels.data(), width, std::uint64_t(width) * height);
    return pixels;
}

// A canvas whose channel `c` holds `values` and whose other channels are 0.
bytes one_channel(int c, const std::vector<int>& values)
{
    bytes out(3 * values.size(), 0);
    for (std::size_t i = 0; i < values.size(); i++)
        out[3 * i + c] = std::uint8_t(values[i]);
    return out;
}

std::vector<int> channel(const bytes& pixels, int c)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < pixels.size() / 3; i++)
        out.push_back(pixels[3 * i + c]);
    return out;
}

const int RED = 2, GREEN = 1, BLUE = 0;

// The rule written plainly, one bounds-checked neighbour at a time: the
// oracle for the filters' interior loops.
bytes plain_blur(unsigned width, unsigned height, bytes px, bool eight)
{
    long w = width, n = long(width) * height;
    std::vector<long> offsets = {-w, w, -1, 1};
    if (eight)
        offsets = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
    for (long i = 0; i < n; i++) {
        for (int c = 2; c >= 0; c--) {
            unsigned own = px[3 * i + c], sum = 0;
            for (long d : offsets) {
                long j = i + d;
                sum += j < 0 || j >= n ? own : px[3 * j + c];
            }
            px[3 * i + c] = std::uint8_t((own + (sum >> (eight ? 3 : 2))) >> 1);
        }
    }
    return px;
}

TEST(PostFilters, BilinearSpreadsALoneValueAsWorkedOut)
{
    std::vector<int> red(49, 0);
    red[3 * 7 + 3] = 255;
    bytes out = filtered(7, 7, one_channel(RED, red), post_bilinearFilter);
    std::vector<int> expected = {
        0, 0, 0,  0,  0, 0, 0,
        0, 0, 0,  0,  0, 0, 0,
        0, 0, 0, 31,  3, 0, 0,
        0, 0, 31, 135, 17, 2, 0,
        0, 0, 3, 17,  4, 0, 0,
        0, 0, 0,  2,  0, 0, 0,
        0, 0, 0,  0,  0, 0, 0,
    };
    EXPECT_EQ(channel(out, RED), expected);
    EXPECT_EQ(channel(out, GREEN), std::vector<int>(49, 0));
    EXPECT_EQ(channel(out, BLUE), std::vector<int>(49, 0));
}

TEST(PostFilters, TrilinearSpreadsALoneValueAsWorkedOut)
{
    std::vector<int> blue(49, 0);
    int centre = 3 * 7 + 3;
    blue[centre] = 255;
    bytes out = filtered(7, 7, one_channel(BLUE, blue), post_trilinearFilter);
    std::vector<int> b = channel(out, BLUE);
    EXPECT_EQ(b[centre], 131);
    EXPECT_EQ(b[centre - 1], 17);
    EXPECT_EQ(b[centre + 1], 10);
    EXPECT_EQ(channel(out, RED), std::vector<int>(49, 0));
    EXPECT_EQ(channel(out, GREEN), std::vector<int>(49, 0));
}

// Width 1: up and left are one pixel, down and right another; for the
// 8-neighbour filter up-right and down-left are the centre itself.
TEST(PostFilters, ColumnOfWidthOne)
{
    bytes column = one_channel(GREEN, {0, 0, 255, 0, 0});
    EXPECT_EQ(channel(filtered(1, 5, column, post_bilinearFilter), GREEN),
              (std::vector<int>{0, 63, 143, 35, 8}));
    EXPECT_EQ(channel(filtered(1, 5, column, post_trilinearFilter), GREEN),
              (std::vector<int>{15, 33, 164, 22, 13}));
}

// The first pixel of a row blends with the last of the row above, and the
// last pixel of a row with the first of the row below.
TEST(PostFilters, HorizontalNeighboursRunAcrossRowEnds)
{
    std::vector<int> red(12, 0);
    red[5] = 255; // last pixel of the second row of a 3 x 4 canvas
    bytes out = filtered(3, 4, one_channel(RED, red), post_bilinearFilter);
    EXPECT_EQ(channel(out, RED), (std::vector<int>{0, 0, 31, 3, 32, 135, 17, 6, 17, 4, 1, 2}));
}

TEST(PostFilters, UniformCanvasStaysUniform)
{
    const unsigned shapes[][2] = {{1, 1}, {1, 4}, {4, 1}, {2, 2}, {3, 5}, {17, 9}};
    for (const auto& s : shapes) {
        bytes uniform = uniform_pixels(s[0], s[1], 7, 128, 255);
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        EXPECT_EQ(filtered(s[0], s[1], uniform, post_bilinearFilter), uniform);
        EXPECT_EQ(filtered(s[0], s[1], uniform, post_trilinearFilter), uniform);
    }
}

TEST(PostFilters, SinglePixelCanvasIsUnchanged)
{
    bytes one = {10, 200, 255};
    EXPECT_EQ(filtered(1, 1, one, post_bilinearFilter), one);
    EXPECT_EQ(filtered(1, 1, one, post_trilinearFilter), one);
    EXPECT_EQ(filtered(0, 0, {}, post_bilinearFilter), bytes());
    EXPECT_EQ(filtered(0, 0, {}, post_trilinearFilter), bytes());
}

// One value 1 short of a uniform 100 lowers its upper neighbour, and from
// there every later pixel, which reads its lowered left neighbour.
TEST(PostFilters, ADeficitCarriesOnThroughLaterPixels)
{
    std::vector<int> red(16, 100);
    red[5] = 99;
    std::vector<int> out = channel(filtered(4, 4, one_channel(RED, red), post_bilinearFilter), RED);
    EXPECT_EQ(out, (std::vector<int>{100, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}));
}

TEST(PostFilters, InteriorLoopsAgreeWithThePlainRule)
{
    const unsigned shapes[][2] = {{1, 9}, {9, 1}, {2, 2}, {2, 7}, {3, 3}, {5, 4}, {8, 5}, {9, 5}, {10, 4}, {16, 9}, {64, 48}, {1100, 3}};
    std::mt19937 random(12345);
    for (const auto& s : shapes) {
        bytes px(3u * s[0] * s[1]);
        for (auto& b : px)
            b = std::uint8_t(random());
        SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]));
        EXPECT_EQ(filtered(s[0], s[1], px, post_bilinearFilter), plain_blur(s[0], s[1], px, false));
        EXPECT_EQ(filtered(s[0], s[1], px, post_trilinearFilter), plain_blur(s[0], s[1], px, true));
    }
}

// Pixels placed in memory with an inaccessible page right before them, or
// right after them, so that a pass that reads or writes outside the canvas
// faults at once.
struct guarded_canvas {
    byte* region = nullptr;
    std::size_t region_bytes = 0;
    byte* pixels = nullptr;
    guarded_canvas(const bytes& content, bool against_end)
    {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = content.empty() ? 1 : (content.size() + page - 1) / page;
        region_bytes = (data_pages + 2) * page;
        void* m = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            std::abort();
        region = static_cast<byte*>(m);
        mprotect(region, page, PROT_NONE);
        mprotect(region + (data_pages + 1) * page, page, PROT_NONE);
        pixels = against_end ? region + (data_pages + 1) * page - content.size() : region + page;
        std::copy(content.begin(), content.end(), pixels);
    }
    ~guarded_canvas() { munmap(region, region_bytes); }
};

// Canvases of no rows, no columns, one row, one column, two rows, up to
// canvases where the interior loops just begin: each pass stays inside the
// canvas, also where there is no pixel at all, and gives what the plain rule
// gives.
TEST(PostFilters, PassesStayInsideCanvasesOfEveryShape)
{
    const unsigned shapes[][2] = {
        {8, 0}, {9, 0}, {10, 0}, {64, 0}, {65535, 0}, {0, 1}, {0, 3}, {0, 65535}, {1, 1}, {1, 2}, {1, 9},
        {2, 1}, {9, 1}, {700, 1}, {8, 2}, {9, 2}, {600, 2}, {8, 3}, {9, 3}, {10, 3}, {2, 7}, {1100, 3},
    };
    std::mt19937 random(777);
    for (const auto& s : shapes) {
        bytes px(3u * s[0] * s[1]);
        for (auto& b : px)
            b = std::uint8_t(random());
        const bytes two_blurs = plain_blur(s[0], s[1], plain_blur(s[0], s[1], px, false), true);
        for (bool against_end : {false, true}) {
            SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]) +
                         (against_end ? ", guard page after the pixels" : ", guard page before the pixels"));
            // A pass that strays faults; the child dies of it and the
            // expectation fails, naming the shape.
            EXPECT_EXIT(
                {
                    guarded_canvas g(px, against_end);
                    const std::uint64_t n = std::uint64_t(s[0]) * s[1];
                    post_bilinearFilter(g.pixels, s[0], n);
                    post_trilinearFilter(g.pixels, s[0], n);
                    post_gray(g.pixels, s[0], n);
                    bytes out(g.pixels, g.pixels + px.size());
                    bytes grey = two_blurs;
                    for (std::size_t i = 0; i < grey.size(); i += 3)
                        grey[i] = grey[i + 1] = grey[i + 2] =
                            std::uint8_t((unsigned(grey[i]) + grey[i + 1] + grey[i + 2]) / 3);
                    std::_Exit(out == grey ? 0 : 2);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

TEST(PostFilters, GrayIsTheMeanRoundedDown)
{
    // blue, green, red -> grey
    const int cases[][4] = {
        {0, 0, 255, 85}, {2, 1, 1, 1}, {0, 0, 0, 0}, {255, 255, 255, 255},
        {255, 255, 254, 254}, {3, 0, 0, 1}, {100, 50, 0, 50},
    };
    for (const auto& c : cases) {
        bytes px = {std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2]), 9, 9, 9};
        std::uint8_t v = std::uint8_t(c[3]);
        EXPECT_EQ(filtered(2, 1, px, post_gray), (bytes{v, v, v, 9, 9, 9}))
            << c[0] << " " << c[1] << " " << c[2];
    }
}

} // namespace
