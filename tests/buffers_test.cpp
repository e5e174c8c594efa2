// The buffers are weighed before they are allocated: each one together with
// the ones allocated before it.
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture/canvas_scope.h"
#include "fixture/env_var.h"
#include "png/png_frame.h"
#include "quilmar/buffers.h"
#include "sums/sums.h"
#include "tga/tga.h"

namespace {

// Under -any canvas comes with the alpha sums, 28 bytes per pixel, and image
// with the run-length batch's packet buffer: the batch's slots are image and
// canvas alone. The pool has one thread more than its bands from three bands
// on. QUILMAR_THREADS sets the bands.
TEST(Buffers, EachIsWeighedWithTheOnesBeforeIt)
{
    // A canvas of 100 x 10, 1,000 pixels.
    const canvas_scope size(100, 10);
    // Canvas, 4 bytes a pixel, with the sums of bytes, 12: 4,000 + 12,000;
    // under -any and -png with the alpha sums or the sums in units, 28 more.
    const std::uint64_t plain_canvas = 16'000, any_canvas = 44'000;
    // Image, 4 bytes a pixel, with each pool thread's scratch: the larger of
    // the run-length input (a chunk of 131,072 and the longest packet, 513)
    // and a leased chunk's room (two chunks), 262,144, and rows of 100 pixels
    // decoded (4 bytes), in BGR (3) and of 16-bit PNG samples (8): 263,644
    // bytes, on whole cache lines of 64 263,680. Image is 4,000 + 263,680 x
    // threads.
    const std::uint64_t image9 = 2'377'120, image4 = 1'058'720, image2 = 531'360, image1 = 267'680;
    // Under -any, with image, the packet buffer of run-length frames read
    // whole in place of the slots beyond image and canvas: two slots' 8,000
    // bytes (under -png one slot's 4,000), but at least a chunk of 131,072 a
    // thread.
    const std::uint64_t packets9 = 1'179'648, packets4 = 524'288, packets2 = 262'144, packets1 = 131'072;
    // Under -png, with image and the packets, each thread's rows of the
    // tallest band, 8 bytes a pixel (10 rows in 8 bands are at most 2 a band,
    // 1,600 bytes; in 3 bands at most 4, 3,200), and each thread's libspng
    // decoder: 64 KiB and four rows of 8 bytes a pixel and a filter byte,
    // 65,536 + 3,204 = 68,740 (none in a build without libspng).
    // 8 bands, 9 threads: 2,377,120 + 1,179,648 + 9 x (1,600 + 68,740);
    // 3 bands, 4 threads: 1,058,720 + 524,288 + 4 x (3,200 + 68,740).
    const bool spng = png_supported();
    const std::uint64_t png8 = spng ? 4'189'828 : 3'571'168, png3 = spng ? 1'870'768 : 1'595'808;
    struct weigh_case {
        tga_reading reading;
        const char* threads;
        std::uint64_t available;
        const char* first_line;
        const char* second_line; // nullptr: there is none
        bool png = false;        // -png: the sums in units in the alpha sums' place, and the batch slots
    };
    const weigh_case cases[] = {
        {TGA_READ_DEFAULT, "8", plain_canvas - 1, " canvas allocation failed (", nullptr},
        {TGA_READ_DEFAULT, "8", plain_canvas, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_DEFAULT, "8", plain_canvas + image9 - 1, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_DEFAULT, "8", plain_canvas + image9, " canvas buffer allocated (@", " image buffer allocated (@"},
        {TGA_READ_ANY, "8", any_canvas - 1, " canvas allocation failed (", nullptr},
        {TGA_READ_ANY, "8", any_canvas, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_ANY, "8", any_canvas + image9 + packets9 - 1, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_ANY, "8", any_canvas + image9 + packets9, " canvas buffer allocated (@", " image buffer allocated (@"},
        {TGA_READ_ANY, "3", any_canvas + image4 + packets4 - 1, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_ANY, "3", any_canvas + image4 + packets4, " canvas buffer allocated (@", " image buffer allocated (@"},
        {TGA_READ_ANY, "1", any_canvas + image1 + packets1 - 1, " canvas buffer allocated (@", " image allocation failed ("},
        {TGA_READ_ANY, "1", any_canvas + image1 + packets1, " canvas buffer allocated (@", " image buffer allocated (@"},
        {TGA_READ_DEFAULT, "8", any_canvas - 1, " canvas allocation failed (", nullptr, true},
        {TGA_READ_DEFAULT, "8", any_canvas, " canvas buffer allocated (@", " image allocation failed (", true},
        {TGA_READ_DEFAULT, "8", any_canvas + png8 - 1, " canvas buffer allocated (@", " image allocation failed (", true},
        {TGA_READ_DEFAULT, "8", any_canvas + png8, " canvas buffer allocated (@", " image buffer allocated (@", true},
        {TGA_READ_ANY, "8", any_canvas + png8, " canvas buffer allocated (@", " image buffer allocated (@", true},
        {TGA_READ_ANY, "3", any_canvas + png3 - 1, " canvas buffer allocated (@", " image allocation failed (", true},
        {TGA_READ_ANY, "3", any_canvas + png3, " canvas buffer allocated (@", " image buffer allocated (@", true},
    };
    struct total_case {
        tga_reading reading;
        const char* threads;
        std::uint64_t bytes;
        bool png = false;
    };
    const total_case totals[] = {
        {TGA_READ_DEFAULT, "8", plain_canvas + image9},
        {TGA_READ_ANY, "8", any_canvas + image9 + packets9},
        {TGA_READ_ANY, "3", any_canvas + image4 + packets4},
        {TGA_READ_ANY, "2", any_canvas + image2 + packets2},
        {TGA_READ_ANY, "1", any_canvas + image1 + packets1},
        {TGA_READ_DEFAULT, "8", any_canvas + png8, true},
        {TGA_READ_ANY, "3", any_canvas + png3, true},
    };
    for (const total_case& t : totals) {
        env_var threads("QUILMAR_THREADS", t.threads);
        EXPECT_EQ(buffers_bytes(t.reading, t.png), t.bytes) << "QUILMAR_THREADS=" << t.threads << (t.png ? " -png" : "");
    }
    for (const weigh_case& c : cases) {
        SCOPED_TRACE(std::string(c.reading == TGA_READ_ANY ? "-any" : "default") + (c.png ? " -png" : "") +
                     ", QUILMAR_THREADS=" + c.threads + ", available " + std::to_string(c.available));
        env_var threads("QUILMAR_THREADS", c.threads);
        testing::internal::CaptureStdout();
        int allocated = buffers_allocate(c.available, c.reading, false, c.png);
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
}

// The buffers are weighed with the 16-bit sums and the alpha sums in bytes:
// in linear light each kind takes as many bytes per pixel as those.
TEST(Buffers, TheSumsOfLightTakeAsManyBytesAsTheSumsTheyStandIn)
{
    EXPECT_EQ(sums_pixelBytes(SUMS_LINEAR), sums_pixelBytes(SUMS_BYTES));
    EXPECT_EQ(sums_pixelBytes(SUMS_ALPHA_LINEAR), sums_pixelBytes(SUMS_ALPHA));
    EXPECT_EQ(sums_pixelBytes(SUMS_BYTES), 12u);
    EXPECT_EQ(sums_pixelBytes(SUMS_ALPHA), 28u);
    EXPECT_EQ(sums_pixelBytes(SUMS_WIDE_LINEAR), sums_pixelBytes(SUMS_WIDE));
    EXPECT_EQ(sums_pixelBytes(SUMS_WIDE), 28u);
}

// A 1080p run takes less than 128 MiB of buffers, with every kind of frame:
// -any and -png, frames with alpha and without, 8 and 16 bits, on pools of
// 1 to 16 threads: under -png each thread's rows of a band weigh 8 bytes a
// pixel times threads / bands, most with three bands on four threads.
// Without -any and -png it takes less than 48 MiB.
TEST(Buffers, A1080pRunOfEveryKindFitsIn128MiB)
{
    const canvas_scope size(1920, 1080);
    for (const char* bands : {"1", "2", "3", "4", "15"}) {
        SCOPED_TRACE(std::string("QUILMAR_THREADS=") + bands);
        env_var threads("QUILMAR_THREADS", bands);
        EXPECT_LT(buffers_bytes(TGA_READ_ANY, true), 128ull << 20);
        EXPECT_LT(buffers_bytes(TGA_READ_DEFAULT, true), 128ull << 20);
        EXPECT_LT(buffers_bytes(TGA_READ_ANY, false), 128ull << 20);
        EXPECT_LT(buffers_bytes(TGA_READ_DEFAULT, false), 48ull << 20);
    }
}

} // namespace
