// In process: the sums' frame-count limits, and the exactness of the 16-bit
// and the alpha sums across their carries.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/env_var.h"
#include "fixture/frame_log.h"
#include "fixture/limit_run.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "platform/dir_search.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_run.h"
#include "quilmar/options.h"
#include "sums/average.h"
#include "sums/linear_light.h"

namespace {

std::string frame_line(int no, const std::string& name, const std::string& weight)
{
    return frame_log::line(no, name, frame_log::loaded, weight);
}

// The sums of frames without alpha hold 8,421,504 frames exactly; the next
// one ends the run with nothing written.
TEST(FrameLimits, PastTheLimitOfTheSumsNothingIsWritten)
{
    const bytes plain = tga_file(frame(1, 1, {1, 2, 3}));
    {
        limit_run at_limit({plain}, false, false, SUMS_BYTES.frames_max - 1, imageAverage);
        EXPECT_EQ(at_limit.status, 0);
        EXPECT_NE(at_limit.out.find("QUILMAR.TGA created."), std::string::npos) << at_limit.out;
    }
    limit_run past({plain, plain, plain}, false, false, SUMS_BYTES.frames_max - 1, imageAverage);
    EXPECT_EQ(past.status, 1);
    const std::string tail = frame_line(2, "f1.tga", "0.666667") +
        "\nMore than 8421504 frames without alpha: quilmar.tga was not written.\n";
    ASSERT_GE(past.out.size(), tail.size());
    EXPECT_EQ(past.out.substr(past.out.size() - tail.size()), tail);
    EXPECT_EQ(past.dir.names(), (std::vector<std::string>{"f0.tga", "f1.tga", "f2.tga"}));

    limit_run named({plain, plain}, false, false, SUMS_BYTES.frames_max, imageAverage, "out\x01.tga");
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(named.ends_with("\nMore than 8421504 frames without alpha: out\\x01.tga was not written.\n"))
        << named.out;
    EXPECT_EQ(named.dir.names(), (std::vector<std::string>{"f0.tga", "f1.tga"}));
}

TEST(FrameLimits, PastTheLimitOfTheWideSumsNothingIsWritten)
{
    tga_kind_fields s;
    s.width = s.height = 1;
    s.pixel_size = 32;
    s.pixels = {1, 2, 3, 4};
    const bytes with_alpha = tga_kind_file(s);
    {
        limit_run at_limit({with_alpha}, true, false, SUMS_ALPHA.frames_max - 1, alpha_average);
        EXPECT_EQ(at_limit.status, 0);
    }
    limit_run past({with_alpha, with_alpha}, true, false, SUMS_ALPHA.frames_max - 1, alpha_average);
    EXPECT_EQ(past.status, 1);
    const std::string tail = frame_line(2, "f1.tga", "1.000000") +
        "\nMore than 16843009 frames with alpha: quilmar.tga was not written.\n";
    ASSERT_GE(past.out.size(), tail.size());
    EXPECT_EQ(past.out.substr(past.out.size() - tail.size()), tail);
}

// Run-length frames are taken in batches, several at once: the log stops at
// the frame past its sums' limit even when more of its batch follow. Three
// bands on a canvas of three rows give four threads, so a batch takes four
// frames.
TEST(FrameLimits, PastTheLimitNoMoreRunLengthFramesAreLogged)
{
    struct batch_case {
        const char* what;
        std::uint8_t bits;
        int already;
        int (*count)();
        const char* tail;
    };
    const batch_case cases[] = {
        {"without alpha", 24, SUMS_BYTES.frames_max - 1, imageAverage,
         "More than 8421504 frames without alpha: quilmar.tga was not written.\n"},
        {"with alpha", 32, SUMS_ALPHA.frames_max - 1, alpha_average,
         "More than 16843009 frames with alpha: quilmar.tga was not written.\n"},
    };
    env_var threads("QUILMAR_THREADS", "3");
    for (const batch_case& c : cases) {
        SCOPED_TRACE(c.what);
        tga_kind_fields s;
        s.width = 1;
        s.height = 3;
        s.type = 10;
        s.pixel_size = c.bits;
        s.pixels = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
        const bytes rle = tga_kind_file(s);
        limit_run past({rle, rle, rle, rle}, true, false, c.already, c.count);
        EXPECT_EQ(past.status, 1);
        EXPECT_TRUE(past.ends_with(frame_line(2, "f1.tga", "0.500000") + "\n" + c.tail)) << past.out;
        EXPECT_EQ(past.dir.names(), (std::vector<std::string>{"f0.tga", "f1.tga", "f2.tga", "f3.tga"}));
    }
}

// A canvas of SMALL_W x SMALL_H pixels with a pool of one band, as main
// would set it up for an in-process run, and the layout of a top-left type 2
// frame of `bits` per pixel on it; all undone at the end.
enum { SMALL_W = 3, SMALL_H = 2 };

struct small_canvas {
    bytes pixels = bytes(4 * SMALL_W * SMALL_H);
    canvas_scope on{SMALL_W, SMALL_H, pixels.data()};
    frame_layout layout;

    small_canvas(int bits, tga_reading reading)
    {
        EXPECT_EQ(scratch_allocate(SMALL_W, 1), 1);
        bands_start(1);
        tga_header hd = {};
        hd.ImageTypeCode = 2;
        hd.ImagePixelSize = byte(bits);
        hd.ImageDescriptorByte = 32;
        hd.Width = SMALL_W;
        hd.Height = SMALL_H;
        layout = frame_layoutOf(tga_layoutOf(&hd, reading));
    }
    ~small_canvas()
    {
        bands_stop();
        scratch_release();
    }
};

// Rows taken back after a carry moved part of their sums into the high
// plane are taken back exactly: full values with full alpha over several
// carries, some of them taken back over another carry, so that the sums left
// still reach into the high plane, and one more frame; the average is that
// of the frames left.
TEST(FrameLimits, WideSumsTakeBackExactlyAcrossCarries)
{
    const unsigned w = SMALL_W, h = SMALL_H;
    const small_canvas small(32, TGA_READ_ANY);
    const frame_layout l = small.layout;
    sums opaque, wide;
    ASSERT_EQ(sums_allocate(opaque, SUMS_BYTES, buffers_canvas()), 1);
    ASSERT_EQ(sums_allocate(wide, SUMS_ALPHA, buffers_canvas()), 1);
    const frame_rows into_wide = sums_rows(wide);
    const bytes full(4 * w * h, 255);
    into_wide.begin(into_wide.context, l);
    const int added = 4 * int(SUMS_ALPHA.carry_every) + 5, taken_back = int(SUMS_ALPHA.carry_every) + 3;
    for (int i = 0; i < added; i++) {
        ASSERT_TRUE(into_wide.rows(into_wide.context, l, 0, h, full.data(), false));
        into_wide.band_done(into_wide.context, 0, 1);
    }
    for (int i = 0; i < taken_back; i++) {
        ASSERT_TRUE(into_wide.rows(into_wide.context, l, 0, h, full.data(), true));
        into_wide.band_done(into_wide.context, 0, 1);
    }
    const std::uint64_t left = added - taken_back;
    const bytes last = {10, 20, 30, 200, 0, 0, 0, 0, 255, 1, 2, 3, 7, 8, 9, 255, 50, 60, 70, 128, 90, 91, 92, 1};
    ASSERT_TRUE(into_wide.rows(into_wide.context, l, 0, h, last.data(), false));
    for (std::uint64_t i = 0; i <= left; i++)
        ASSERT_EQ(sums_count(wide), 1);
    sums_finish(wide, &opaque);
    for (unsigned p = 0; p < w * h; p++) {
        std::uint64_t a = 255 * left + last[4 * p + 3];
        for (unsigned c = 0; c < 3; c++) {
            std::uint64_t weighted = 255 * 255 * left + std::uint64_t(last[4 * p + c]) * last[4 * p + 3];
            EXPECT_EQ(canvas[3 * p + c], (weighted + a / 2) / a) << "pixel " << p << " channel " << c;
        }
        EXPECT_EQ(canvas_alpha()[p], (a + (left + 1) / 2) / (left + 1)) << "pixel " << p;
    }
    sums_release(wide);
    sums_release(opaque);
}

// The 16-bit sums first carry after SUMS_BYTES.first_carry frames, when a
// low word may hold 65535. Frames taken back before that carry, and frames
// taken back over later carries, leave the sums exact: full values all the
// way, and then one more frame of other values.
TEST(FrameLimits, SumsTakeBackExactlyAcrossCarries)
{
    const unsigned w = SMALL_W, h = SMALL_H;
    const small_canvas small(24, TGA_READ_DEFAULT);
    const frame_layout l = small.layout;
    sums bytes_sums;
    ASSERT_EQ(sums_allocate(bytes_sums, SUMS_BYTES, buffers_canvas()), 1);
    const frame_rows into_sums = sums_rows(bytes_sums);
    const bytes full(3 * w * h, 255);
    into_sums.begin(into_sums.context, l);
    auto step = [&](const bytes& b, bool take_back) {
        ASSERT_TRUE(into_sums.rows(into_sums.context, l, 0, h, b.data(), take_back));
        into_sums.band_done(into_sums.context, 0, 1);
    };
    // (frames added, frames taken back) in turn: the first take-back comes
    // before the first carry, the later ones run over carries.
    const int phases[][2] = {{200, 90}, {300, 150}, {2 * int(SUMS_BYTES.carry_every) + 1, int(SUMS_BYTES.carry_every) + 7}};
    std::uint64_t left = 0;
    for (const auto& ph : phases) {
        for (int i = 0; i < ph[0]; i++)
            step(full, false);
        for (int i = 0; i < ph[1]; i++)
            step(full, true);
        left += std::uint64_t(ph[0] - ph[1]);
        std::vector<dword> got(3 * w * h);
        sums_byteSums(bytes_sums, 0, got.size(), got.data());
        for (dword g : got)
            ASSERT_EQ(g, 255 * left);
    }
    const bytes last = {10, 20, 30, 200, 0, 0, 255, 1, 2, 3, 7, 8, 9, 255, 50, 60, 70, 128};
    step(last, false);
    for (std::uint64_t i = 0; i <= left; i++)
        ASSERT_EQ(sums_count(bytes_sums), 1);
    sums_finish(bytes_sums, nullptr);
    for (unsigned i = 0; i < 3 * w * h; i++)
        EXPECT_EQ(canvas[i], (255 * left + last[i] + (left + 1) / 2) / (left + 1)) << "byte " << i;
    sums_release(bytes_sums);
}

// Every kind of sums, each with frames of the kind of stored pixel it takes.
// A new kind of sums adds its row here, and the checks below run for it.
struct kind_case {
    const char* what;
    const sums_kind* kind;
    int bits;
    tga_reading reading;
};

const kind_case KINDS[] = {
    {"16-bit sums", &SUMS_BYTES, 24, TGA_READ_DEFAULT},
    {"sums of L", &SUMS_LINEAR, 24, TGA_READ_DEFAULT},
    {"alpha sums", &SUMS_ALPHA, 32, TGA_READ_ANY},
    {"alpha sums of L", &SUMS_ALPHA_LINEAR, 32, TGA_READ_ANY},
    {"sums in 16-bit units", &SUMS_WIDE, 32, TGA_READ_ANY},
    {"sums of L in 16-bit units", &SUMS_WIDE_LINEAR, 32, TGA_READ_ANY},
};

// Every kind, by its own table's schedule, stays exact for frames of the
// largest values across its first carries (or, for a kind that never
// carries, up to its frame limit): no low word overflows between carries.
TEST(FrameLimits, EveryKindOfSumsStaysExactForFullFramesAcrossItsCarries)
{
    const unsigned w = SMALL_W, h = SMALL_H;
    for (const kind_case& c : KINDS) {
        SCOPED_TRACE(c.what);
        const small_canvas small(c.bits, c.reading);
        const frame_layout l = small.layout;
        sums s;
        ASSERT_EQ(sums_allocate(s, *c.kind, buffers_canvas()), 1);
        const frame_rows into = sums_rows(s);
        const bytes full(std::size_t(c.bits / 8) * w * h, 255);
        const int frames = c.kind->first_carry != 0
            ? int(c.kind->first_carry + 3 * c.kind->carry_every) : c.kind->frames_max;
        into.begin(into.context, l);
        for (int i = 0; i < frames; i++) {
            ASSERT_TRUE(into.rows(into.context, l, 0, h, full.data(), false));
            into.band_done(into.context, 0, 1);
            ASSERT_EQ(sums_count(s), 1);
        }
        if (c.kind->byte_sums) {
            std::vector<dword> got(3 * w * h);
            sums_byteSums(s, 0, got.size(), got.data());
            const dword value = c.kind == &SUMS_LINEAR ? dword(linear_decode(255)) : 255;
            for (dword g : got)
                ASSERT_EQ(g, value * dword(frames));
        }
        sums_finish(s, nullptr);
        for (unsigned i = 0; i < 3 * w * h; i++)
            EXPECT_EQ(canvas[i], 255) << "byte " << i;
        if (c.bits == 32) {
            for (unsigned p = 0; p < w * h; p++)
                EXPECT_EQ(canvas_alpha()[p], 255) << "pixel " << p;
        }
        sums_release(s);
    }
}

// Every kind takes frames back exactly, before its first carry and over
// later ones: full values all the way, some taken back, then one more frame
// of other values, leave the same sums and the same average as the frames
// left added alone.
TEST(FrameLimits, EveryKindOfSumsTakesBackExactlyAcrossItsCarries)
{
    const unsigned w = SMALL_W, h = SMALL_H;
    const bytes last24 = {10, 20, 30, 200, 0, 0, 255, 1, 2, 3, 7, 8, 9, 255, 50, 60, 70, 128};
    const bytes last32 = {10, 20, 30, 200, 0, 0, 0, 0, 255, 1, 2, 3, 7, 8, 9, 255, 50, 60, 70, 128, 90, 91, 92, 1};
    for (const kind_case& c : KINDS) {
        SCOPED_TRACE(c.what);
        const small_canvas small(c.bits, c.reading);
        const frame_layout l = small.layout;
        sums taken, left_alone;
        ASSERT_EQ(sums_allocate(taken, *c.kind, buffers_canvas()), 1);
        ASSERT_EQ(sums_allocate(left_alone, *c.kind, buffers_canvas()), 1);
        const bytes full(std::size_t(c.bits / 8) * w * h, 255);
        const bytes& last = c.bits == 32 ? last32 : last24;
        auto step = [&](sums& s, const bytes& b, bool take_back) {
            const frame_rows into = sums_rows(s);
            into.begin(into.context, l);
            ASSERT_TRUE(into.rows(into.context, l, 0, h, b.data(), take_back));
            into.band_done(into.context, 0, 1);
        };
        // (frames added, frames taken back) in turn: the first take-back
        // comes before the first carry, the later ones run over carries.
        const int first = c.kind->first_carry != 0 ? int(c.kind->first_carry) : 257;
        const int every = c.kind->first_carry != 0 ? int(c.kind->carry_every) : 128;
        const int phases[][2] = {{first - 57, 90}, {first + 43, 150}, {2 * every + 1, every + 7}};
        int left = 0;
        for (const auto& ph : phases) {
            for (int i = 0; i < ph[0]; i++)
                step(taken, full, false);
            for (int i = 0; i < ph[1]; i++)
                step(taken, full, true);
            left += ph[0] - ph[1];
        }
        for (int i = 0; i < left; i++)
            step(left_alone, full, false);
        step(taken, last, false);
        step(left_alone, last, false);
        if (c.kind->byte_sums) {
            std::vector<dword> got(3 * w * h), want(3 * w * h);
            sums_byteSums(taken, 0, got.size(), got.data());
            sums_byteSums(left_alone, 0, want.size(), want.data());
            EXPECT_EQ(got, want);
        }
        for (int i = 0; i <= left; i++) {
            ASSERT_EQ(sums_count(taken), 1);
            ASSERT_EQ(sums_count(left_alone), 1);
        }
        sums_finish(left_alone, nullptr);
        const bytes want(canvas, canvas + 4 * w * h);
        sums_finish(taken, nullptr);
        EXPECT_EQ(bytes(canvas, canvas + 4 * w * h), want);
        sums_release(taken);
        sums_release(left_alone);
    }
}

} // namespace
