// -linear end to end: frames averaged in linear light, against a reference
// computed from the sRGB formula (fixture/linear_reference.h), with and
// without alpha; and the frame-count limit of the linear sums, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "fixture/limit_run.h"
#include "fixture/linear_reference.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "platform/dir_search.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_run.h"
#include "quilmar/options.h"

namespace {

// What quilmar -linear must write for frames of these canvas-order pixels.
bytes expected_linear(unsigned w, unsigned h, const std::vector<bytes>& frames, bool alpha)
{
    return expected_mean(w, h, frames, alpha, reference_linear, reference_encode);
}

// 4-byte opaque pixels of 3-byte ones.
bytes opaque(const bytes& bgr)
{
    bytes out;
    for (std::size_t i = 0; i < bgr.size(); i += 3) {
        out.insert(out.end(), bgr.begin() + i, bgr.begin() + i + 3);
        out.push_back(255);
    }
    return out;
}

// Runs quilmar with `args` over 24-bit frames of these canvas-order pixels
// (3 bytes each) and returns what it wrote, checking that it succeeded.
bytes run_plain(unsigned w, unsigned h, const std::vector<bytes>& frames, const std::vector<std::string>& args)
{
    scratch_dir dir;
    for (std::size_t i = 0; i < frames.size(); i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03zu.tga", i);
        write_file(dir.file(name), tga_file(frame(w, h, frames[i], i % 2 ? 0 : 32)));
    }
    run_result r = run_quilmar(dir.path, args);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir.file("quilmar.tga"));
}

} // namespace

// Black and white average to 128 by their bytes and to 188 by their light:
// L[255] / 2 = 32767.5 rounds to M = 32768, whose nearest entry is
// L[188] = 32957 (L[187] = 32567 is 201 away, L[188] 189).
TEST(LinearRun, BlackAndWhiteAverageTo188InLinearLight)
{
    EXPECT_EQ(reference_encode((0 + reference_linear(255) + 1) / 2), 188);
    const std::vector<bytes> frames = {uniform_pixels(2, 1, 0, 0, 0), uniform_pixels(2, 1, 255, 255, 255)};
    EXPECT_EQ(run_plain(2, 1, frames, {}), output_file(2, 1, uniform_pixels(2, 1, 128, 128, 128)));
    EXPECT_EQ(run_plain(2, 1, frames, {"-linear"}), output_file(2, 1, uniform_pixels(2, 1, 188, 188, 188)));
}

// Every byte value survives being turned into light and back, in every
// channel, whatever the number of identical frames; and a frame of v - 1 with
// one of v gives v, which for every even L[v - 1] + L[v] is the halfway tie
// that goes to the upper entry.
TEST(LinearRun, IdenticalFramesStayAndHalfwayGoesUp)
{
    bytes every_value, one_below;
    for (unsigned v = 0; v < 256; v++) {
        every_value.insert(every_value.end(), {std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t(v ^ 0x5A)});
        one_below.insert(one_below.end(), {std::uint8_t(v == 0 ? 0 : v - 1), std::uint8_t(v == 0 ? 0 : v - 1),
                                           std::uint8_t(v == 0 ? 0 : v - 1)});
    }
    for (std::size_t count : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(run_plain(16, 16, std::vector<bytes>(count, every_value), {"-linear"}),
                  output_file(16, 16, every_value));
    }
    bytes upper;
    int ties = 0;
    for (unsigned v = 0; v < 256; v++) {
        upper.insert(upper.end(), 3, std::uint8_t(v));
        ties += v > 0 && (reference_linear(v - 1) + reference_linear(v)) % 2 == 0;
    }
    EXPECT_GT(ties, 50);
    EXPECT_EQ(run_plain(16, 16, {one_below, upper}, {"-linear"}), output_file(16, 16, upper));
}

// -linear -any: frames with alpha, an opaque one and a run-length one, against
// the reference, on every thread count; the filters and -gray then act on
// the encoded colours as they do on any average.
TEST(LinearRun, WithAlphaUnderAnyItMatchesTheReference)
{
    const unsigned w = 7, h = 5;
    std::vector<bytes> decoded;
    scratch_dir dir;
    for (unsigned i = 0; i < 4; i++) {
        tga_kind_fields s;
        s.width = w;
        s.height = h;
        s.type = i == 2 ? 10 : 2;
        s.pixel_size = i == 3 ? 24 : 32;
        s.descriptor = i % 2 ? 8 : 40;
        s.pixels = opaque(varied_pixels(w, h, 11 + i));
        for (std::size_t p = 0; p < w * h; p++)
            s.pixels[4 * p + 3] = p == 3 && i != 3 ? 0 : std::uint8_t(p * 37 + i * 91);
        bytes file = tga_kind_file(s);
        decoded.emplace_back();
        ASSERT_TRUE(reference_decode(file, &decoded.back()));
        char name[32];
        std::snprintf(name, sizeof name, "f%u.tga", i);
        write_file(dir.file(name), file);
    }
    const bytes expected = expected_linear(w, h, decoded, true);
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(threads);
        run_options o;
        char variable[32];
        std::snprintf(variable, sizeof variable, "QUILMAR_THREADS=%s", threads);
        o.env = {variable};
        run_result r = run_quilmar(dir.path, {"-linear", "-any"}, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected);
    }
    // Opaque frames alone give the 24-bit linear mean, also under -any.
    std::vector<bytes> plain;
    for (unsigned i = 0; i < 3; i++)
        plain.push_back(varied_pixels(w, h, 40 + i));
    std::vector<bytes> plain_bgra;
    for (const bytes& p : plain)
        plain_bgra.push_back(opaque(p));
    EXPECT_EQ(run_plain(w, h, plain, {"-linear"}), expected_linear(w, h, plain_bgra, false));
    EXPECT_EQ(run_plain(w, h, plain, {"-any", "-linear"}), expected_linear(w, h, plain_bgra, false));
    // The filters and -gray act on the encoded mean: a run of that mean alone
    // gives the same.
    const bytes lin = expected_linear(w, h, plain_bgra, false);
    const bytes mean(lin.begin() + 18, lin.end());
    EXPECT_EQ(run_plain(w, h, plain, {"-linear", "-gray", "-tf"}), run_plain(w, h, {mean}, {"-gray", "-tf"}));
}

// 600 frames with alpha: their sums of L x alpha pass 2^32 and are carried
// into the high words along the way, and stay exact.
TEST(LinearRun, ManyFramesWithAlphaStayExact)
{
    scratch_dir dir;
    std::vector<bytes> decoded;
    for (unsigned i = 0; i < 600; i++) {
        tga_kind_fields s;
        s.width = 2;
        s.height = 1;
        s.pixel_size = 32;
        s.pixels = {255, 254, 253, 255, std::uint8_t(i), 200, 255, std::uint8_t(250 + i % 6)};
        char name[32];
        std::snprintf(name, sizeof name, "f%03u.tga", i);
        bytes file = tga_kind_file(s);
        decoded.emplace_back();
        ASSERT_TRUE(reference_decode(file, &decoded.back()));
        write_file(dir.file(name), file);
    }
    run_result r = run_quilmar(dir.path, {"-any", "-linear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected_linear(2, 1, decoded, true));
}

namespace {

} // namespace

// The 32-bit linear sums hold 65,537 frames of full value; the next frame
// ends the run with nothing written, with or without -any. Frames with alpha
// keep the alpha sums' limit.
TEST(LinearRun, PastTheLimitOfTheLinearSumsNothingIsWritten)
{
    const bytes white = tga_file(frame(1, 1, {255, 255, 255}));
    for (bool any : {false, true}) {
        SCOPED_TRACE(any);
        {
            limit_run at_limit({white}, any, true, SUMS_LINEAR.frames_max - 1, imageAverage);
            EXPECT_EQ(at_limit.status, 0);
            EXPECT_NE(at_limit.out.find("QUILMAR.TGA created."), std::string::npos) << at_limit.out;
        }
        limit_run past({white, white}, any, true, SUMS_LINEAR.frames_max - 1, imageAverage);
        EXPECT_EQ(past.status, 1);
        EXPECT_TRUE(past.ends_with("\nMore than 65537 frames without alpha: quilmar.tga was not written.\n"))
            << past.out;
        EXPECT_EQ(past.dir.names(), (std::vector<std::string>{"f0.tga", "f1.tga"}));
    }
    tga_kind_fields s;
    s.width = s.height = 1;
    s.pixel_size = 32;
    s.pixels = {255, 255, 255, 255};
    const bytes with_alpha = tga_kind_file(s);
    limit_run alpha_at({with_alpha}, true, true, SUMS_LINEAR.frames_max, alpha_average);
    EXPECT_EQ(alpha_at.status, 0);
    EXPECT_EQ(read_file(alpha_at.dir.file("quilmar.tga")).size(), 18u + 4u);
    limit_run alpha_past({with_alpha, with_alpha}, true, true, SUMS_ALPHA_LINEAR.frames_max - 1, alpha_average);
    EXPECT_TRUE(alpha_past.ends_with("\nMore than 16843009 frames with alpha: quilmar.tga was not written.\n"))
        << alpha_past.out;
}

// -linear is matched exactly and, like the filter options, shows no help
// screen; other spellings are arguments that bring it up.
TEST(LinearRun, TheOptionIsMatchedExactly)
{
    const std::vector<bytes> frames = {uniform_pixels(1, 1, 0, 0, 0), uniform_pixels(1, 1, 255, 255, 255)};
    struct option_case {
        std::vector<std::string> args;
        bool help_shown;
        std::uint8_t value;
    };
    const option_case cases[] = {
        {{"-linear"}, false, 188},
        {{"x", "-linear"}, false, 188},
        {{"-Linear"}, true, 128},
        {{"-linear2", "-LINEAR"}, true, 128},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, frames[0])));
        write_file(dir.file("b.tga"), tga_file(frame(1, 1, frames[1])));
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out).rfind("This app averages", 0) == 0, c.help_shown) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(1, 1, uniform_pixels(1, 1, c.value, c.value, c.value)));
    }
}
