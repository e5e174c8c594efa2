// End to end under -any: frames of every kind real producers write are
// averaged exactly, with and without alpha, for every thread count; without
// -any they are refused as before, and the run says what -any would do.
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture/frame_log.h"
#include "fixture/linear_reference.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "frames/frame_reader.h"
#include "png/png_frame.h"

namespace {

// Canvas-order pixels, 4 bytes each, with runs of equal pixels across row
// ends and every alpha from 0 to 255. Colour-mapped frames take their
// colours from a palette of 200.
bytes kind_pixels(unsigned w, unsigned h, unsigned seed, bool few_colours)
{
    bytes p(4ull * w * h);
    for (std::size_t i = 0; i < std::size_t(w) * h; i++) {
        std::uint32_t k = std::uint32_t(i % 11 < 6 ? i / 11 : i) * 2654435761u + seed * 97u;
        if (few_colours)
            k = (k >> 8) % 200 * 2246822519u + seed;
        for (int c = 0; c < 4; c++)
            p[4 * i + std::size_t(c)] = std::uint8_t(k >> (8 * c));
        if (few_colours)
            continue;
        if (i % 17 == 0)
            p[4 * i + 3] = 0;
        if (i % 19 == 0)
            p[4 * i + 3] = 255;
    }
    return p;
}

tga_kind_fields kind_frame(unsigned w, unsigned h, std::uint8_t type, std::uint8_t bits, std::uint8_t descriptor,
                           unsigned seed, std::uint8_t map_entry_size = 24)
{
    tga_kind_fields s;
    s.width = w;
    s.height = h;
    s.type = type;
    s.pixel_size = bits;
    s.descriptor = descriptor;
    s.map_entry_size = map_entry_size;
    s.map_origin = std::uint16_t(seed % 7);
    char id[16];
    std::snprintf(id, sizeof id, "f%u", seed);
    s.id = id;
    s.pixels = kind_pixels(w, h, seed, type == 1 || type == 9);
    return s;
}

bool has_alpha(const tga_kind_fields& s)
{
    if (s.type == 1 || s.type == 9)
        return s.map_entry_size == 32;
    return ((s.type == 2 || s.type == 10) && s.pixel_size == 32) || ((s.type == 3 || s.type == 11) && s.pixel_size == 16);
}

struct any_frame {
    std::string name;
    bytes file;
    bool averaged;  // under -any
    bool alpha;     // of a kind with alpha
};

// Runs quilmar -any (or `args`) over `frames` with 1, 3 and 8 threads and
// the default: each run writes the mean of the frames averaged, as `decode`
// and `encode` reckon it (expected_mean), and logs the same.
void check_any_run(const std::vector<any_frame>& frames, unsigned w, unsigned h, const std::string& closing = "",
                   const std::vector<std::string>& args = {"-any"}, std::uint64_t (*decode)(unsigned) = as_it_is,
                   std::uint8_t (*encode)(std::uint64_t) = byte_of)
{
    scratch_dir dir;
    std::vector<bytes> decoded;
    std::vector<frame_log::entry> entries;
    bool alpha = false;
    for (const any_frame& f : frames) {
        write_file(dir.file(f.name), f.file);
        entries.push_back({f.name, f.averaged});
        if (!f.averaged)
            continue;
        decoded.emplace_back();
        ASSERT_TRUE(reference_decode(f.file, &decoded.back())) << f.name;
        alpha |= f.alpha;
    }
    const bytes expected = expected_mean(w, h, decoded, alpha, decode, encode);
    const std::string log = preamble(w, h) + frame_log::lines(entries) + frame_log::created + closing;
    for (const char* threads : {"QUILMAR_THREADS=1", "QUILMAR_THREADS=3", "QUILMAR_THREADS=8", ""}) {
        SCOPED_TRACE(*threads ? threads : "default threads");
        run_options o;
        if (*threads)
            o.env.push_back(threads);
        run_result r = run_quilmar(dir.path, args, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_header_dumps(after_banner(r.out)), log);
        EXPECT_TRUE(read_file(dir.file("quilmar.tga")) == expected) << "output differs";
    }
}

// The headers that real producers write by default or on a common setting
// (type, bits per pixel, descriptor): Blender, ffmpeg, GIMP, POV-Ray,
// netpbm, Pillow and ImageMagick.
struct producer_kind {
    std::uint8_t type, bits, descriptor, map_entry_size;
};
const producer_kind producer_kinds[] = {
    {10, 32, 8, 0}, {10, 24, 0, 0}, {2, 32, 8, 0}, {3, 8, 0, 0}, {10, 24, 32, 0}, {10, 32, 40, 0},
    {3, 8, 32, 0}, {1, 8, 32, 24}, {1, 8, 0, 32}, {2, 16, 0, 0}, {2, 16, 32, 0}, {2, 32, 40, 0},
    {9, 8, 0, 24}, {11, 8, 0, 0}, {2, 15, 0, 0}, {10, 16, 48, 0}, {9, 8, 16, 16},
    {3, 16, 8, 0}, {11, 16, 8, 0}, {3, 1, 0, 0}, {3, 1, 32, 0},
};

std::string kind_name(const producer_kind& k)
{
    return std::to_string(k.type) + "/" + std::to_string(k.bits) + "/" + std::to_string(k.descriptor) +
        (k.map_entry_size ? " map " + std::to_string(k.map_entry_size) : "");
}

// 331 x 199 pixels: the default thread count splits the canvas into bands.
TEST(AnyRun, FramesOfEveryProducerKindAverageExactly)
{
    for (const producer_kind& k : producer_kinds) {
        SCOPED_TRACE(kind_name(k));
        std::vector<any_frame> frames;
        for (unsigned i = 0; i < 3; i++) {
            tga_kind_fields s = kind_frame(331, 199, k.type, k.bits, k.descriptor, i + 1, k.map_entry_size);
            frames.push_back({"frame" + std::to_string(i) + ".tga", tga_kind_file(s), true, has_alpha(s)});
        }
        check_any_run(frames, 331, 199);
    }
}

// Without -any the same frames are refused, described, and the run ends with
// nothing written, saying that -any would average them.
TEST(AnyRun, WithoutTheOptionTheseFramesAreRefusedAndTheRunSaysWhatAnyDoes)
{
    struct refused_case {
        producer_kind kind;
        const char* what;
    };
    const refused_case cases[] = {
        {{10, 32, 8, 0}, "are run-length encoded or have alpha"},
        {{10, 24, 0, 0}, "are run-length encoded"},
        {{2, 32, 8, 0}, "have alpha"},
        {{3, 8, 0, 0}, "are grey"},
        {{1, 8, 32, 24}, "are colour-mapped"},
        {{1, 8, 32, 32}, "are colour-mapped or have alpha"},
        {{2, 16, 0, 0}, "are 16-bit"},
        {{9, 8, 0, 24}, "are run-length encoded or colour-mapped"},
        {{3, 16, 8, 0}, "are grey or have alpha"},
        {{11, 16, 8, 0}, "are run-length encoded or grey or have alpha"},
        {{3, 1, 0, 0}, "are grey"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(kind_name(c.kind));
        scratch_dir dir;
        std::vector<frame_log::entry> entries;
        for (unsigned i = 0; i < 2; i++) {
            std::string name = "frame" + std::to_string(i) + ".tga";
            write_file(dir.file(name), tga_kind_file(kind_frame(5, 3, c.kind.type, c.kind.bits, c.kind.descriptor, i,
                                                                c.kind.map_entry_size)));
            entries.push_back({name, false});
        }
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(without_header_dumps(after_banner(r.out)),
                  preamble(5, 3) + frame_log::lines(entries) + frame_log::nothing_written + "2 frames " + c.what +
                      ": quilmar -any averages them.\n0 of 2 frames averaged; skipped: 2 of another format.\n");
        EXPECT_FALSE(file_exists(dir.file("quilmar.tga")));
    }
}

// One frame is described in the singular; frames of another width or height
// are not counted, nor are kinds that -any refuses too.
TEST(AnyRun, TheLineOnFramesOnlyAnyReadsCountsThoseItWouldAverage)
{
    scratch_dir dir;
    write_file(dir.file("a.tga"), tga_file(frame(4, 2, varied_pixels(4, 2, 1))));
    write_file(dir.file("b.tga"), tga_kind_file(kind_frame(4, 2, 11, 8, 0, 2)));
    write_file(dir.file("c.tga"), tga_kind_file(kind_frame(5, 2, 10, 24, 0, 3)));
    tga_frame_fields unknown = frame(4, 2, {});
    unknown.type = 32;
    write_file(dir.file("d.tga"), tga_file(unknown));
    write_file(dir.file("e.tga"), tga_kind_file(kind_frame(4, 3, 2, 16, 0, 4)));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    std::string out = after_banner(r.out);
    // c.tga and e.tga are refused for their kind before their size is looked at.
    const std::string closing = frame_log::created + "1 frame is run-length encoded or grey: quilmar -any averages it.\n"
        "1 of 5 frames averaged; skipped: 4 of another format.\n";
    ASSERT_GE(out.size(), closing.size());
    EXPECT_EQ(out.substr(out.size() - closing.size()), closing);

    r = run_quilmar(dir.path, {"-any"});
    EXPECT_EQ(r.status, 0);
    out = after_banner(r.out);
    const std::string with_any = frame_log::created + "2 of 5 frames averaged; skipped: 2 of another size, 1 of another format.\n";
    ASSERT_GE(out.size(), with_any.size());
    EXPECT_EQ(out.substr(out.size() - with_any.size()), with_any);
}

// The line names each kind of the refused frames once, in one order, the
// last one after "or" and alpha after all of them, whatever the order of the
// frames; 15-bit frames count as 16-bit, and 16-bit colour-map entries make
// no 16-bit frame.
TEST(AnyRun, TheLineOnFramesOnlyAnyReadsNamesTheirKinds)
{
    struct kinds_case {
        std::vector<producer_kind> kinds; // one frame of each
        const char* line;
    };
    const kinds_case cases[] = {
        {{{2, 15, 0, 0}}, "1 frame is 16-bit: quilmar -any averages it.\n"},
        {{{2, 15, 0, 0}, {2, 16, 32, 0}}, "2 frames are 16-bit: quilmar -any averages them.\n"},
        {{{2, 32, 8, 0}}, "1 frame has alpha: quilmar -any averages it.\n"},
        {{{10, 32, 8, 0}}, "1 frame is run-length encoded or has alpha: quilmar -any averages it.\n"},
        {{{10, 16, 0, 0}}, "1 frame is run-length encoded or 16-bit: quilmar -any averages it.\n"},
        {{{1, 8, 0, 16}}, "1 frame is colour-mapped: quilmar -any averages it.\n"},
        {{{3, 8, 0, 0}, {9, 8, 0, 24}},
         "2 frames are run-length encoded, colour-mapped or grey: quilmar -any averages them.\n"},
        {{{2, 16, 0, 0}, {3, 8, 0, 0}, {1, 8, 0, 24}},
         "3 frames are colour-mapped, grey or 16-bit: quilmar -any averages them.\n"},
        {{{2, 15, 0, 0}, {11, 8, 0, 0}, {1, 8, 32, 32}, {10, 24, 0, 0}},
         "4 frames are run-length encoded, colour-mapped, grey or 16-bit or have alpha: quilmar -any averages them.\n"},
        // Each kind before a frame that is not of it: a later frame adds to
        // what the line names and never clears it.
        {{{10, 24, 0, 0}, {1, 8, 0, 24}},
         "2 frames are run-length encoded or colour-mapped: quilmar -any averages them.\n"},
        {{{2, 32, 8, 0}, {1, 8, 0, 24}, {3, 8, 0, 0}, {2, 16, 0, 0}, {10, 24, 0, 0}},
         "5 frames are run-length encoded, colour-mapped, grey or 16-bit or have alpha: quilmar -any averages them.\n"},
    };
    for (const kinds_case& c : cases) {
        SCOPED_TRACE(c.line);
        scratch_dir dir;
        std::vector<frame_log::entry> entries;
        for (std::size_t i = 0; i < c.kinds.size(); i++) {
            const producer_kind& k = c.kinds[i];
            std::string name = "frame" + std::to_string(i) + ".tga";
            write_file(dir.file(name),
                       tga_kind_file(kind_frame(5, 3, k.type, k.bits, k.descriptor, unsigned(i), k.map_entry_size)));
            entries.push_back({name, false});
        }
        const std::string n = std::to_string(c.kinds.size());
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(without_header_dumps(after_banner(r.out)),
                  preamble(5, 3) + frame_log::lines(entries) + frame_log::nothing_written + c.line + "0 of " + n +
                      (c.kinds.size() == 1 ? " frame" : " frames") + " averaged; skipped: " + n + " of another format.\n");
    }
}

// Colour 200 with alpha 255 and colour 0 with alpha 0 average to colour 200
// with alpha 128: the transparent frame adds no colour. Where every frame is
// transparent the colour is 0.
TEST(AnyRun, TheAlphaWeightedMeanWorkedByHand)
{
    scratch_dir dir;
    tga_kind_fields s = kind_frame(2, 1, 2, 32, 40, 0);
    s.pixels = {200, 200, 200, 255, 7, 8, 9, 0};
    write_file(dir.file("a.tga"), tga_kind_file(s));
    s.pixels = {0, 0, 0, 0, 90, 80, 70, 0};
    write_file(dir.file("b.tga"), tga_kind_file(s));
    run_result r = run_quilmar(dir.path, {"-any"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")),
              (bytes{0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0, 2, 0, 1, 0, 32, 40,
                     200, 200, 200, 128, 0, 0, 0, 0}));
}

// Opaque frames with alpha bytes average to the 24-bit mean in every colour
// byte, alpha 255; so do opaque frames of kinds without alpha mixed in.
TEST(AnyRun, OpaqueFramesWithAlphaGiveThePlainMean)
{
    scratch_dir dir;
    std::vector<bytes> plain;
    for (unsigned i = 0; i < 7; i++) {
        tga_kind_fields s = kind_frame(5, 4, i % 2 ? 10 : 2, i < 3 ? 24 : 32, 32, i);
        for (std::size_t p = 3; p < s.pixels.size(); p += 4)
            s.pixels[p] = 255;
        plain.emplace_back();
        for (std::size_t p = 0; p < s.pixels.size(); p++)
            if (p % 4 != 3)
                plain.back().push_back(s.pixels[p]);
        char name[16];
        std::snprintf(name, sizeof name, "f%u.tga", i);
        write_file(dir.file(name), tga_kind_file(s));
    }
    run_result r = run_quilmar(dir.path, {"-any"});
    EXPECT_EQ(r.status, 0);
    bytes mean = rounded_mean(plain), want = output_file(5, 4, {});
    want.resize(18);
    want[16] = 32;
    want[17] = 40;
    for (std::size_t p = 0; p < mean.size(); p += 3)
        want.insert(want.end(), {mean[p], mean[p + 1], mean[p + 2], 255});
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), want);
}

// Every kind in one run, run-length frames in batches broken by other frames:
// one cut short and one of another size inside a batch, an uncompressed one
// between, a colour index outside its map.
TEST(AnyRun, AMixedRunAveragesTheSameForEveryThreadCount)
{
    const unsigned w = 331, h = 199;
    std::vector<any_frame> frames;
    auto add = [&](tga_kind_fields s, bool averaged = true) {
        char name[32];
        std::snprintf(name, sizeof name, "f%02zu.tga", frames.size());
        frames.push_back({name, tga_kind_file(s), averaged, has_alpha(s)});
    };
    for (unsigned i = 0; i < 9; i++)
        add(kind_frame(w, h, 10, i % 3 ? 24 : 32, std::uint8_t(i % 2 ? 0 : 32), i));
    add(kind_frame(w, h, 2, 24, 0, 20));
    add(kind_frame(w, h, 11, 8, 32, 21));
    tga_kind_fields cut = kind_frame(w, h, 10, 24, 0, 22);
    add(cut);
    frames.back().file.resize(frames.back().file.size() - 1);
    frames.back().averaged = false;
    add(kind_frame(w, h - 1, 10, 24, 0, 23), false);
    add(kind_frame(w, h, 9, 8, 16, 24, 16));
    add(kind_frame(w, h, 1, 8, 0, 25, 32));
    tga_kind_fields outside = kind_frame(w, h, 9, 8, 32, 26, 24);
    add(outside);
    bytes& bad = frames.back().file;
    bad[bad.size() - 1] = 255; // the last pixel: an index past the map
    frames.back().averaged = false;
    add(kind_frame(w, h, 2, 16, 32, 27));
    add(kind_frame(w, h, 3, 8, 16, 28));
    add(kind_frame(w, h, 11, 16, 8, 29));
    add(kind_frame(w, h, 3, 1, 0, 30));
    add(kind_frame(w, h, 3, 1, 48, 31));
    frames.back().file.resize(frames.back().file.size() - 1); // the last row's last byte
    frames.back().averaged = false;
    add(kind_frame(w, h, 3, 16, 32, 32));
    check_any_run(frames, w, h,
                  "18 of 22 frames averaged; skipped: 1 of another size, 2 cut short, 1 with colours outside their map.\n");
}

// Frames larger than the head of their first read, which the bands read
// under leases several frames ahead of the slowest, with colour indices
// outside the map in frames 2 and 11, more than the frames in flight apart,
// and in frames 3 and 4 back to back: what those added is taken back
// exactly, in both row orders, and the others alone are the average.
TEST(AnyRun, LeasedFramesGivenUpWhileOthersAreInFlightLeaveNothingBehind)
{
    const unsigned w = 600, h = 300; // 180,000 bytes of indices, 540,000 of colours
    std::vector<any_frame> frames;
    for (unsigned i = 0; i < 14; i++) {
        const bool outside = i == 2 || i == 3 || i == 4 || i == 11;
        const bool mapped = outside || i % 4 == 1;
        char name[32];
        std::snprintf(name, sizeof name, "f%02u.tga", i);
        tga_kind_fields s = kind_frame(w, h, mapped ? 1 : 2, mapped ? 8 : 24, std::uint8_t(i % 3 ? 0 : 32), 40 + i);
        frames.push_back({name, tga_kind_file(s), !outside, false});
        if (outside)
            frames.back().file[frames.back().file.size() - std::size_t(w) * (i % 2 ? 250 : 50)] = 255;
    }
    check_any_run(frames, w, h, "10 of 14 frames averaged; skipped: 4 with colours outside their map.\n");
}

// Frames cut short and frames with a colour index outside their map, both
// read in bands and expanded from runs, are counted apart: three of one and
// two of the other, in that order on the line.
TEST(AnyRun, FramesCutShortAndFramesWithColoursOutsideTheirMapAreCountedApart)
{
    const unsigned w = 7, h = 5;
    std::vector<any_frame> frames;
    auto add = [&](tga_kind_fields s, bool averaged, std::size_t cut = 0, bool index_outside = false) {
        char name[32];
        std::snprintf(name, sizeof name, "f%02zu.tga", frames.size());
        frames.push_back({name, tga_kind_file(s), averaged, has_alpha(s)});
        bytes& file = frames.back().file;
        file.resize(file.size() - cut);
        if (index_outside)
            file.back() = 255; // the last pixel: an index past the map
    };
    add(kind_frame(w, h, 2, 24, 0, 1), true);
    add(kind_frame(w, h, 2, 24, 32, 2), false, 1);
    add(kind_frame(w, h, 1, 8, 0, 3), false, 0, true);
    add(kind_frame(w, h, 10, 24, 0, 4), false, 1);
    add(kind_frame(w, h, 9, 8, 32, 5), false, 0, true);
    add(kind_frame(w, h, 11, 8, 0, 6), false, 2);
    add(kind_frame(w, h, 9, 8, 0, 7), true);
    check_any_run(frames, w, h, "2 of 7 frames averaged; skipped: 3 cut short, 2 with colours outside their map.\n");
}

// Frames without alpha give exactly today's output, through the run-length
// batches too; the filters work on the colour and leave alpha as averaged.
TEST(AnyRun, FiltersActOnTheColourAndLeaveTheAlpha)
{
    scratch_dir dir;
    tga_kind_fields s = kind_frame(6, 5, 10, 32, 8, 1);
    write_file(dir.file("a.tga"), tga_kind_file(s));
    run_result plain = run_quilmar(dir.path, {"-any"});
    bytes unfiltered = read_file(dir.file("quilmar.tga"));
    run_result filtered = run_quilmar(dir.path, {"-any", "-bf", "-gray"});
    EXPECT_EQ(filtered.status, 0);
    bytes out = read_file(dir.file("quilmar.tga"));
    ASSERT_EQ(out.size(), 18u + 4 * 30);
    ASSERT_EQ(unfiltered.size(), out.size());
    // The 24-bit colour of the 32-bit result, filtered by the default run.
    scratch_dir colour_dir;
    bytes colour;
    for (std::size_t p = 18; p < unfiltered.size(); p += 4)
        colour.insert(colour.end(), {unfiltered[p], unfiltered[p + 1], unfiltered[p + 2]});
    write_file(colour_dir.file("a.tga"), output_file(6, 5, colour));
    EXPECT_EQ(run_quilmar(colour_dir.path, {"-bf", "-gray"}).status, 0);
    bytes want = read_file(colour_dir.file("quilmar.tga"));
    for (std::size_t p = 0; p < 30; p++) {
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(out[18 + 4 * p + std::size_t(c)], want[18 + 3 * p + std::size_t(c)]) << "pixel " << p;
        EXPECT_EQ(out[18 + 4 * p + 3], unfiltered[18 + 4 * p + 3]) << "pixel " << p;
    }
}

// 300 run-length frames of full value, more than the 16-bit sums hold
// between their carries: the batches carry them too.
TEST(AnyRun, ThreeHundredRunLengthFramesOfFullValueStayFull)
{
    std::vector<any_frame> frames;
    for (unsigned i = 0; i < 300; i++) {
        tga_kind_fields s = kind_frame(3, 5, 10, 24, i % 2 ? 0 : 32, i);
        std::fill(s.pixels.begin(), s.pixels.end(), 255);
        char name[32];
        std::snprintf(name, sizeof name, "f%03u.tga", i);
        frames.push_back({name, tga_kind_file(s), true, false});
    }
    check_any_run(frames, 3, 5);
}

// A colour-mapped frame of kind_frame, its stored row `row` holding at pixel
// `x` the index 255, past the at most 206 entries of its map. Run-length
// frames are stored with one raw packet a pixel, a header byte and the index.
any_frame with_bad_index(const std::string& name, tga_kind_fields s, unsigned row, unsigned x)
{
    if (s.type == 9)
        s.max_packet = 1;
    any_frame f = {name, tga_kind_file(s), false, has_alpha(s)};
    const std::size_t n = std::size_t(s.width) * s.height, at = std::size_t(row) * s.width + x;
    if (s.type == 9)
        f.file[f.file.size() - 2 * n + 2 * at + 1] = 255;
    else
        f.file[f.file.size() - n + at] = 255;
    return f;
}

// Frames given up part way, at a colour index outside the map, after rows of
// theirs were added: what they added is taken back exactly, each pixel with
// its own alpha and, in linear light, its light; the rows before the bad one
// in its band are re-added as taken back, those after it never were, and the
// other bands' rows are taken back whole. The frames averaged alone make the
// result. Each bad row lies inside its band for 1, 2 and 7 bands (1, 3 and 8
// threads), with at least two of the band's rows before it in the order they
// are added and one after. Given up are a frame with alpha read in bands,
// one with alpha expanded in a batch and one without alpha, whose sums count
// since a frame without alpha is averaged too.
TEST(AnyRun, FramesGivenUpPartWayTakeBackExactlyWhatTheyAdded)
{
    const unsigned w = 331, h = 199;
    const std::vector<any_frame> frames = {
        {"f0.tga", tga_kind_file(kind_frame(w, h, 2, 32, 8, 1)), true, true},
        // stored top row first: canvas row 150
        with_bad_index("f1.tga", kind_frame(w, h, 1, 8, 32, 2, 32), 150, 100),
        {"f2.tga", tga_kind_file(kind_frame(w, h, 10, 32, 40, 3)), true, true},
        // stored bottom row first: canvas row 60
        with_bad_index("f3.tga", kind_frame(w, h, 9, 8, 0, 4, 32), h - 1 - 60, 7),
        {"f4.tga", tga_kind_file(kind_frame(w, h, 1, 8, 16, 5, 24)), true, false},
        with_bad_index("f5.tga", kind_frame(w, h, 1, 8, 48, 6, 24), 120, 330),
        {"f6.tga", tga_kind_file(kind_frame(w, h, 9, 8, 32, 7, 32)), true, true},
    };
    const std::string closing = "4 of 7 frames averaged; skipped: 3 with colours outside their map.\n";
    {
        SCOPED_TRACE("-any");
        check_any_run(frames, w, h, closing);
    }
    SCOPED_TRACE("-any -linear");
    check_any_run(frames, w, h, closing, {"-any", "-linear"}, reference_linear, reference_encode);
}

// Run-length frames of 600 KB of raw packets of 32-bit pixels, read in
// chunks of FRAME_CHUNK_BYTES: chunk ends cut packets, and the cut packet's
// start is carried before the next chunk, 257 bytes of a packet of 128
// pixels (513 bytes) at the first chunk end, and 480 of a packet of 120
// pixels (481 bytes) at the second.
TEST(AnyRun, RunLengthFramesOfManyChunksCarryThePacketsTheirChunksCut)
{
    const unsigned w = 400, h = 384;
    std::vector<any_frame> frames;
    for (unsigned max_packet : {128u, 120u}) {
        tga_kind_fields s = kind_frame(w, h, 10, 32, max_packet == 128 ? 8 : 40, max_packet);
        s.max_packet = max_packet;
        std::uint32_t state = max_packet;
        for (std::uint8_t& b : s.pixels) {
            state = state * 1664525u + 1013904223u;
            b = std::uint8_t(state >> 24);
        }
        frames.push_back({"f" + std::to_string(frames.size()) + ".tga", tga_kind_file(s), true, true});
        // No two neighbours are equal: every packet is raw and full.
        const std::size_t packets = w * h / max_packet;
        ASSERT_EQ(frames.back().file.size(), 18 + s.id.size() + 4 * w * h + packets);
        ASSERT_GT(frames.back().file.size(), 4u * FRAME_CHUNK_BYTES);
    }
    check_any_run(frames, w, h);
}

// Run-length frames whose packets fit the batch's packet buffer are read
// whole and handed over in pieces of a chunk's rows, 93 rows of 8-bit
// indices 1400 pixels wide: colour-mapped frames refused at stored row 195,
// in the third piece of the one band or the second of band 1 of two, stored
// top and bottom row first, take back exactly what they added. A frame with
// alpha followed by more bytes than the buffer holds (two slots' bytes, one
// under -png) is expanded into a slot and averaged as before.
TEST(AnyRun, RunLengthFramesReadWholeAverageAndTakeBackExactly)
{
    const unsigned w = 1400, h = 200, bad_row = 195;
    any_frame past_buffer = {"f2.tga", tga_kind_file(kind_frame(w, h, 10, 32, 8, 3)), true, true};
    past_buffer.file.resize(past_buffer.file.size() + 9 * std::size_t(w) * h);
    const std::vector<any_frame> frames = {
        {"f0.tga", tga_kind_file(kind_frame(w, h, 10, 24, 32, 1)), true, false},
        with_bad_index("f1.tga", kind_frame(w, h, 9, 8, 32, 2, 24), bad_row, 700),
        past_buffer,
        with_bad_index("f3.tga", kind_frame(w, h, 9, 8, 0, 4, 32), bad_row, 3),
        {"f4.tga", tga_kind_file(kind_frame(w, h, 11, 8, 48, 5)), true, false},
        {"f5.tga", tga_kind_file(kind_frame(w, h, 10, 16, 16, 6)), true, false},
    };
    const std::string closing = "4 of 6 frames averaged; skipped: 2 with colours outside their map.\n";
    {
        SCOPED_TRACE("-any");
        check_any_run(frames, w, h, closing);
    }
    if (!png_supported())
        return;
    SCOPED_TRACE("-any -png");
    check_any_run(frames, w, h, closing, {"-any", "-png"});
}

} // namespace
