// End to end: the frame run over real TGA bytes in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "png/png_frame.h"

namespace {

using frame_log::created;
using frame_log::loaded;
using frame_log::nothing_written;
using frame_log::skipped;

// The log of a run that averages exactly two frames of a w x h canvas.
std::string two_frame_log(unsigned w, unsigned h, const std::string& first, const std::string& second)
{
    // The skipped-frames summary is absent because both frames are averaged; a run that skips one
    // prints that line after `created`.
    return preamble(w, h) + frame_log::lines({{first, true}, {second, true}}) + created;
}

// The expected log is written out here instead of being built by `frame_log::lines`, so this test
// pins the literal text that other tests get from the helper.
TEST(FrameRun, ThreeFramesAverageExactlyWithTheLog)
{
    scratch_dir dir;
    // Different seeds give the three frames different pixels, so a frame that was left out or
    // counted twice would change the mean.
    std::vector<bytes> px = {varied_pixels(4, 3, 1), varied_pixels(4, 3, 2), varied_pixels(4, 3, 3)};
    for (int i = 0; i < 3; i++)
        write_file(dir.file("frame000" + std::to_string(i) + ".tga"), tga_file(frame(4, 3, px[i])));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    // Alpha is one over the number of frames, 1/3, and the bracketed number is the sum of the
    // weights so far: 0.333333, 0.666667, 1.000000.
    EXPECT_EQ(after_banner(r.out), preamble(4, 3) +
              " frames 3 alpha 0.333333\n"
              "   1 frame0000.tga loaded... average... (0.333333)\n"
              "   2 frame0001.tga loaded... average... (0.666667)\n"
              "   3 frame0002.tga loaded... average... (1.000000)\n"
              "\n3 files.\n\n" + created);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(4, 3, rounded_mean(px)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "escape bytes in piped output";
}

TEST(FrameRun, HundredFramesRoundTheMeanAndSumTheWeightsInSinglePrecision)
{
    scratch_dir dir;
    std::vector<bytes> px;
    std::string log;
    // The first channel runs through 201..255 for i = 0..54 and starts again at 201 for i = 55. It
    // sums to 22575, a mean of 225.75, which rounds to 226 where cutting off would give 225. The
    // second channel has a mean of exactly 50.5, so the run must round a half as `rounded_mean`
    // does.
    for (int i = 0; i < 100; i++) {
        // Values where per-frame truncation would lose up to 2: 201..255 and 1..100.
        px.push_back(uniform_pixels(3, 2, std::uint8_t(201 + i % 55), std::uint8_t(1 + i), 255));
        char name[32];
        // Three digits with leading zeros keep the order of the names the same as the order of the
        // numbers, so f099.tga is the hundredth line of the log.
        std::snprintf(name, sizeof name, "f%03d.tga", i);
        write_file(dir.file(name), tga_file(frame(3, 2, px.back())));
    }
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    std::string out = after_banner(r.out);
    EXPECT_NE(out.find(" frames 100 alpha 0.010000\n"), std::string::npos);
    EXPECT_NE(out.find(frame_log::line(1, "f000.tga", loaded, "0.010000")), std::string::npos);
    // The last weight is 0.999999 and not 1.000000: 0.01 has no exact binary form, and adding it a
    // hundred times in single precision ends just below one. A sum kept in double precision would
    // print 1.000000 and fail here.
    EXPECT_NE(out.find(frame_log::line(100, "f099.tga", loaded, "0.999999") + "\n100 files.\n\n" + created),
              std::string::npos);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(3, 2, rounded_mean(px)));
}

// With a weight of 0.5 each, 255 must come back as 127.5 + 127.5 = 255. Cutting either half down
// to a whole number first would give 254.
TEST(FrameRun, TwoFramesOfFullValueStayFull)
{
    scratch_dir dir;
    bytes white = uniform_pixels(2, 2, 255, 255, 255);
    write_file(dir.file("a.tga"), tga_file(frame(2, 2, white)));
    write_file(dir.file("b.tga"), tga_file(frame(2, 2, white)));
    EXPECT_EQ(run_quilmar(dir.path).status, 0);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, white));
}

// Every stored layout a writer may choose reads back as the same picture.
TEST(FrameRun, FramesOfEveryLayoutAverageAsTheSamePicture)
{
    // The header fields that differ between layouts, while the picture stays the same. In the
    // descriptor, 32 means rows start at the top, 16 means columns start at the right, and the low
    // four bits count attribute bits, so 40 is top-left with 8 of them.
    struct layout_case {
        const char* what;
        std::uint8_t descriptor;
        std::string id;
        std::uint8_t map_type, map_entry_size;
        std::uint16_t map_length;
    };
    // The identification and colour map move the start of the pixels. Three 15-bit entries take
    // two bytes each, so with the id "id" the pixels start at 18 + 2 + 6 = 26; five 24-bit entries
    // put them at 18 + 15 = 33. In the last case the map type is 0, so the entry size and length
    // must not make the reader skip anything.
    const layout_case cases[] = {
        {"top-left", 32, "", 0, 0, 0},
        {"bottom-left (image libraries' default)", 0, "", 0, 0, 0},
        {"bottom-left with attribute bits", 8, "", 0, 0, 0},
        {"top-left with attribute bits", 40, "", 0, 0, 0},
        {"bottom-right", 16, "", 0, 0, 0},
        {"top-right", 48, "", 0, 0, 0},
        {"identification field", 32, "rendered by hand", 0, 0, 0},
        {"colour map of 24-bit entries", 0, "", 1, 24, 5},
        {"colour map of 15-bit entries and an id", 32, "id", 1, 15, 3},
        {"colour map fields without a map", 32, "", 0, 24, 7},
    };
    // Width and height differ and the pixels vary, so a picture read back mirrored or upside down
    // does not match the expected mean.
    bytes a = varied_pixels(5, 3, 7), b = varied_pixels(5, 3, 8);
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        for (const bytes* p : {&a, &b}) {
            tga_frame_fields s = frame(5, 3, *p, c.descriptor);
            s.id = c.id;
            s.color_map_type = c.map_type;
            s.color_map_entry_size = c.map_entry_size;
            s.color_map_length = c.map_length;
            write_file(dir.file(p == &a ? "a.tga" : "b.tga"), tga_file(s));
        }
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), two_frame_log(5, 3, "a.tga", "b.tga"));
        // The expected file is the same for all cases: the layout of the input must not show in
        // the output.
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(5, 3, rounded_mean({a, b})));
    }
}

// Frames larger than the head of their first read, which the bands read under
// leases, average exactly on every thread count and in both row orders, one
// frame among them held open for writing meanwhile (no lease for it: its
// bytes are kept in a frame buffer).
TEST(FrameRun, FramesReadUnderLeasesAverageExactlyBesideAFrameOpenForWriting)
{
    const unsigned width = 300, height = 200; // 180,000 bytes of pixels a frame
    for (const char* threads : {"1", "2", "3"}) {
        // Descriptor 0 stores the bottom row first and 32 the top row first, so bands of rows are
        // found from opposite ends of the file.
        for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
            SCOPED_TRACE(std::string("threads ") + threads + ", descriptor " + std::to_string(descriptor));
            scratch_dir dir;
            std::vector<bytes> pixels;
            std::vector<frame_log::entry> entries;
            for (unsigned k = 0; k < 4; k++) {
                char name[16];
                std::snprintf(name, sizeof name, "f%u.tga", k);
                pixels.push_back(varied_pixels(width, height, 20 + k));
                write_file(dir.file(name), tga_file(frame(width, height, pixels.back(), descriptor)));
                entries.push_back({name, true});
            }
            // This must come after `write_file` and before the run: a read lease is refused while
            // the file is open for writing. O_CLOEXEC keeps the descriptor from passing to the
            // program under test.
            const int writer = open(dir.file("f2.tga").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            run_options o;
            o.env = {std::string("QUILMAR_THREADS=") + threads};
            run_result r = run_quilmar(dir.path, {}, o);
            // The descriptor has to stay open until the run has ended. Closed earlier, f2.tga
            // could be leased like the others and its separate path would go untested.
            close(writer);
            EXPECT_EQ(r.status, 0);
            // The log must not tell the frame without a lease from the others: all four are listed
            // as loaded.
            EXPECT_EQ(after_banner(r.out), preamble(width, height) + frame_log::lines(entries) + created);
            EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(width, height, rounded_mean(pixels)));
        }
    }
}

// Frames that cannot be averaged are listed, skipped and leave no trace in the
// result; the weights still count them.
TEST(FrameRun, UnfitFramesAreSkippedAndAddNothing)
{
    struct skip_case {
        const char* what;
        bytes file;
    };
    bytes good = varied_pixels(4, 2, 3);
    tga_frame_fields rle = frame(4, 2, good);
    rle.type = 10;
    tga_frame_fields deep = frame(4, 2, good);
    deep.pixel_size = 32;
    // These pixels differ from those of `good`, so anything a rejected frame added to the sums
    // would show in the output. The whole file is 18 + 4 * 2 * 3 = 42 bytes.
    bytes whole = tga_file(frame(4, 2, varied_pixels(4, 2, 9), 0));
    tga_frame_fields with_id = frame(4, 2, varied_pixels(4, 2, 9));
    with_id.id = "0123456789";
    bytes id_cut = tga_file(with_id);
    // The header announces ten bytes of identification, but only four of them are left, and no
    // pixels.
    id_cut.resize(18 + 4);
    tga_frame_fields with_map = frame(4, 2, varied_pixels(4, 2, 9));
    with_map.color_map_type = 1;
    with_map.color_map_entry_size = 24;
    with_map.color_map_length = 4;
    bytes map_cut = tga_file(with_map);
    // The map takes 4 * 3 = 12 bytes, so the cut file has 18 + 12 + 24 - 1 = 53 bytes. That is
    // more than the 42 of a plain frame, so a length check that left out the map would let it
    // through.
    map_cut.resize(map_cut.size() - 1);
    // The frame of another size is 2 x 4 against a canvas of 4 x 2: both hold 24 bytes of pixels,
    // so the file length cannot tell them apart and the dimensions must be compared.
    const skip_case cases[] = {
        {"another size", tga_file(frame(2, 4, varied_pixels(2, 4, 1)))},
        {"run-length encoded", tga_file(rle)},
        {"32 bits per pixel", tga_file(deep)},
        {"pixel data one byte short", bytes(whole.begin(), whole.end() - 1)},
        {"pixel data half there", bytes(whole.begin(), whole.begin() + 18 + 12)},
        {"header only", bytes(whole.begin(), whole.begin() + 18)},
        {"identification field cut short", id_cut},
        {"colour map makes the pixels one byte short", map_cut},
    };
    for (const skip_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(4, 2, good)));
        write_file(dir.file("b.tga"), c.file);
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 0);
        std::string out = after_banner(r.out);
        EXPECT_EQ(out.substr(0, preamble(4, 2).size()), preamble(4, 2));
        EXPECT_NE(out.find(frame_log::line(1, "a.tga", loaded, "0.500000")), std::string::npos);
        // Only the start of b.tga's line is looked up, because a rejected header puts its
        // description between the name and the skip text. The search for the skip text then begins
        // here, so that it cannot match an earlier line.
        std::size_t b_line = out.find("   2        b.tga ");
        ASSERT_NE(b_line, std::string::npos);
        EXPECT_NE(out.find(skipped + "(1.000000)\n\n2 files.\n\n" + created, b_line), std::string::npos) << out;
        // The result is `good` itself although its weight was 0.5: the mean is taken over the
        // averaged frames alone. Scaled by the printed weight, a value of 200 would come out as
        // 100.
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(4, 2, good));
    }
}

// A frame must hold its whole identification field even when its pixel block
// is empty, so the size check may not be off by a single byte.
TEST(FrameRun, AFrameWithoutPixelsMustHoldItsWholeIdentificationField)
{
    scratch_dir dir;
    // A width of 0 leaves no pixel bytes, so the whole file is 18 + 4 = 22 bytes. The copy for
    // b.tga has 21 and lacks only the last byte of its identification.
    tga_frame_fields no_pixels = frame(0, 1, {});
    no_pixels.id = "abcd";
    bytes whole = tga_file(no_pixels);
    write_file(dir.file("a.tga"), whole);
    write_file(dir.file("b.tga"), bytes(whole.begin(), whole.end() - 1));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(0, 1) + frame_log::lines({{"a.tga", true}, {"b.tga", false}}) +
              frame_log::created + "1 of 2 frames averaged; skipped: 1 cut short.\n");
    // One frame was averaged, so an output is written even though the canvas has no pixels.
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(0, 1, {}));
}

// A skipped frame still moves the running weight on, here from 0.333333 to 0.666667, so the last
// line reaches 1.000000 with two of three frames averaged. Both averaged frames hold the same
// pixels, so their mean must equal them exactly.
TEST(FrameRun, TheWeightLineShowsSkippedFramesOnALineOfTheirOwn)
{
    scratch_dir dir;
    bytes good = varied_pixels(2, 2, 1);
    write_file(dir.file("a.tga"), tga_file(frame(2, 2, good)));
    write_file(dir.file("b.tga"), tga_file(frame(3, 2, varied_pixels(3, 2, 1))));
    write_file(dir.file("c.tga"), tga_file(frame(2, 2, good)));
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(2, 2) + " frames 3 alpha 0.333333\n" +
              frame_log::line(1, "a.tga", loaded, "0.333333") + frame_log::line(2, "b.tga", skipped, "0.666667") +
              frame_log::line(3, "c.tga", loaded, "1.000000") + "\n3 files.\n\n" + created +
              "2 of 3 frames averaged; skipped: 1 of another size.\n");
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 2, good));
}

TEST(FrameRun, OnlyTgaFilesThatAreVisibleRegularFilesAreFrames)
{
    scratch_dir dir;
    bytes a = varied_pixels(2, 1, 1), b = varied_pixels(2, 1, 2), c = varied_pixels(2, 1, 3);
    write_file(dir.file("SHOT01.TGA"), tga_file(frame(2, 1, a)));
    write_file(dir.file("shot02.Tga"), tga_file(frame(2, 1, b)));
    write_file(dir.file("shot03.tga"), tga_file(frame(2, 1, c)));
    // A valid frame of the right size with pixels of its own: if hidden files were taken, both the
    // count and the mean would change.
    write_file(dir.file(".hidden.tga"), tga_file(frame(2, 1, varied_pixels(2, 1, 4))));
    write_file(dir.file("notes.txt"), {1, 2, 3});
    write_file(dir.file("shot.tga.bak"), tga_file(frame(2, 1, a)));
    ASSERT_EQ(mkdir(dir.file("dir.tga").c_str(), 0755), 0);
    // Link targets are relative to the directory of the link, so this one resolves to shot03.tga
    // beside it. It counts as a frame of its own, which is why `c` enters the expected mean twice;
    // the dangling link below resolves to no file and is left out.
    ASSERT_EQ(symlink("shot03.tga", dir.file("zlink.tga").c_str()), 0);
    ASSERT_EQ(symlink("missing.tga", dir.file("zdangling.tga").c_str()), 0);
    run_result r = run_quilmar(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), preamble(2, 1) + " frames 4 alpha 0.250000\n" +
              frame_log::line(1, "SHOT01.TGA", loaded, "0.250000") + frame_log::line(2, "shot02.Tga", loaded, "0.500000") +
              frame_log::line(3, "shot03.tga", loaded, "0.750000") + frame_log::line(4, "zlink.tga", loaded, "1.000000") +
              "\n4 files.\n\n" + created);
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(2, 1, rounded_mean({a, b, c, c})));
}

// Short names are padded on the left to line up in the log; this one is longer than that column
// and must push the rest along instead of being cut.
TEST(FrameRun, LongNamesArePrintedWhole)
{
    scratch_dir dir;
    const std::string name = "a_rather_long_frame_name_0001.tga";
    write_file(dir.file(name), tga_file(frame(1, 1, {1, 2, 3})));
    run_result r = run_quilmar(dir.path);
    EXPECT_NE(r.out.find("   1 " + name + " loaded... "), std::string::npos);
}

// The earlier output, in any letter case and wherever it sorts, is never a
// frame and never fixes the canvas size.
TEST(FrameRun, AnEarlierOutputIsNeitherAveragedNorProbed)
{
    for (const char* earlier : {"quilmar.tga", "QUILMAR.TGA", "Quilmar.Tga"}) {
        SCOPED_TRACE(earlier);
        scratch_dir dir;
        bytes a = varied_pixels(3, 3, 1), z = varied_pixels(3, 3, 2);
        // The earlier output is 5 x 5 while the frames are 3 x 3. If the probe took it, the canvas
        // would be 5 x 5 and both frames would be skipped. In byte order the spellings with a
        // capital Q come before a.tga, which puts them first in the directory.
        write_file(dir.file(earlier), output_file(5, 5, varied_pixels(5, 5, 3)));
        write_file(dir.file("a.tga"), tga_file(frame(3, 3, a, 0)));
        write_file(dir.file("z.tga"), tga_file(frame(3, 3, z, 0)));
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), two_frame_log(3, 3, "a.tga", "z.tga"));
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(3, 3, rounded_mean({a, z})));
    }
}

TEST(FrameRun, FramesThatChangedSizeSinceTheLastRunAreStillAveraged)
{
    scratch_dir dir;
    bytes a = varied_pixels(4, 4, 1);
    write_file(dir.file("0000.tga"), tga_file(frame(4, 4, a)));
    // The earlier output has the old 2 x 2 size. It must not become the canvas size, or both 4 x 4
    // frames would be skipped as being of another size.
    const bytes earlier = output_file(2, 2, varied_pixels(2, 2, 1));
    write_file(dir.file("QUILMAR.TGA"), earlier);
    write_file(dir.file("A.TGA"), tga_file(frame(4, 4, a)));
    EXPECT_EQ(run_quilmar(dir.path).status, 0);
    // Both frames hold the same pixels, so their mean is `a`.
    EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(4, 4, a));
    EXPECT_EQ(read_file(dir.file("QUILMAR.TGA")), earlier) << "another name on a case-sensitive system";
}

TEST(FrameRun, WithNoFrameAveragedNothingIsWritten)
{
    const bytes earlier = output_file(2, 2, varied_pixels(2, 2, 5));
    {
        SCOPED_TRACE("empty directory");
        scratch_dir dir;
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        // With no frames alpha is one divided by zero, printed as inf, and the canvas stays 0 x 0
        // because there was no file to probe.
        EXPECT_EQ(after_banner(r.out), preamble(0, 0) + " frames 0 alpha inf\n\n0 files.\n\n" + nothing_written);
        // No file at all may remain, which also rules out a partly written output under another
        // name.
        EXPECT_TRUE(dir.names().empty());
    }
    {
        SCOPED_TRACE("only the earlier output");
        scratch_dir dir;
        write_file(dir.file("quilmar.tga"), earlier);
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), preamble(0, 0) + " frames 0 alpha inf\n\n0 files.\n\n" + nothing_written);
        // The earlier result must survive byte for byte, so it may not be emptied or replaced
        // before a frame has been averaged.
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
    }
    {
        SCOPED_TRACE("every frame skipped");
        scratch_dir dir;
        write_file(dir.file("quilmar.tga"), earlier);
        bytes short_frame = tga_file(frame(2, 2, {}));
        // Three bytes less is one pixel less: 27 bytes instead of 18 + 12 = 30.
        short_frame.resize(short_frame.size() - 3);
        write_file(dir.file("a.tga"), short_frame);
        write_file(dir.file("b.tga"), tga_file(frame(3, 3, {})));
        run_result r = run_quilmar(dir.path);
        EXPECT_EQ(r.status, 1);
        // The cut frame still sets the canvas to 2 x 2, since its header is complete, and b.tga is
        // then of another size. The summary names its reasons in a fixed order, not in that of the
        // files: another size comes before cut short, although a.tga was skipped first.
        EXPECT_EQ(after_banner(r.out), preamble(2, 2) + " frames 2 alpha 0.500000\n" +
                  frame_log::line(1, "a.tga", skipped, "0.500000") + frame_log::line(2, "b.tga", skipped, "1.000000") +
                  "\n2 files.\n\n" + nothing_written + "0 of 2 frames averaged; skipped: 1 of another size, 1 cut short.\n");
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), earlier);
    }
}

TEST(FrameRun, TheOutputHeaderAndSizeFollowTheFormat)
{
    scratch_dir dir;
    // The input stores its bottom row first, while the header expected below has descriptor 0x20,
    // top row first.
    write_file(dir.file("a.tga"), tga_file(frame(640, 480, {}, 0)));
    EXPECT_EQ(run_quilmar(dir.path).status, 0);
    bytes out = read_file(dir.file("quilmar.tga"));
    // 18 bytes of header and 640 * 480 * 3 = 921600 of pixels, with nothing after them.
    ASSERT_EQ(out.size(), 921618u);
    // Words are stored low byte first: 0x80 0x02 is 0x0280 = 640 and 0xE0 0x01 is 0x01E0 = 480.
    // The 0x18 after them is 24 bits per pixel.
    EXPECT_EQ(bytes(out.begin(), out.begin() + 18),
              (bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,
                     0x80, 0x02, 0xE0, 0x01, 0x18, 0x20}));
    struct stat st;
    ASSERT_EQ(stat(dir.file("quilmar.tga").c_str(), &st), 0);
    // The output must have the mode of an ordinarily created file, for example 0644 under a umask
    // of 022, and not a narrower one such as 0600. The umask can be read only by setting it, so
    // the lambda sets 0 and puts the old value back at once.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

// Used only to name the failing case in the test's messages; arguments are joined without quoting.
std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "quilmar";
    for (const std::string& a : args)
        line += " " + a;
    return line;
}

// The help screen and the option scan.
TEST(CommandLine, OptionsDecideBetweenHelpRunAndStop)
{
    const std::string help_start =
        "This app averages all same size TGA files in a folder to produce a motion blur effect.\n\n"
        "The syntax of this command is:\n\n"
        "quilmar [-?] [-bf] [-tf] [-gray]\n\n"
        "\n";
    scratch_dir plain;
    // The full help text is taken from one real run and serves below as the expected text wherever
    // a case shows help.
    std::string help = after_banner(run_quilmar(plain.path, {"-?"}).out);
    ASSERT_EQ(help.rfind(help_start, 0), 0u) << help;
    // The 7 is the number of line ends in `help_start`; the other terms belong to the text after
    // it. An option added to the help changes this sum.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 7 + 9 + 1 + 2 + 1 + 1);
    EXPECT_NE(help.find("\n  -any "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -linear "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -png "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -o PATH "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -depth "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -group N "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -window N "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  -shutter DEG "), std::string::npos) << help;

    // Help and run are independent of each other, and all four combinations occur below.
    struct option_case {
        std::vector<std::string> args;
        bool help_shown;
        bool runs;
    };
    // Two rules explain the table. Help is shown when there are arguments and none of them is a
    // known option, so "x" shows it but "x -gray" does not. The run takes place unless some
    // argument is exactly -?, so "-?x" does not stop it, while "-? -bf" gives neither help nor
    // run. Options are case-sensitive: -BF counts as unknown.
    const option_case cases[] = {
        {{}, false, true},
        {{"-?"}, true, false},
        {{"-?", "-bf"}, false, false},
        {{"-bf", "-?"}, false, false},
        {{"x"}, true, true},
        {{"-BF"}, true, true},
        {{"-Gray", "-TF", "-?x"}, true, true},
        {{"x", "-gray"}, false, true},
        {{"-bf", "-bf", "-tf"}, false, true},
        {{"-any"}, false, true},
        {{"-?", "-any"}, false, false},
        {{"-ANY", "-any2"}, true, true},
        {{"-png"}, false, true},
        {{"-?", "-png"}, false, false},
        {{"-PNG", "-png2"}, true, true},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        // A build without libspng stops at -png (PngRun tests it).
        if (!png_supported() && c.runs && std::find(c.args.begin(), c.args.end(), "-png") != c.args.end())
            continue;
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, {10, 20, 30})));
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        std::string expected = c.help_shown ? help : "";
        if (c.runs)
            expected += preamble(1, 1);
        // Only the beginning is compared, since a run goes on with its frame lines.
        EXPECT_EQ(after_banner(r.out).substr(0, expected.size()), expected);
        // Without a run nothing may follow, so here the whole output is compared; the prefix check
        // above would pass for any output when `expected` is empty.
        if (!c.runs) {
            EXPECT_EQ(after_banner(r.out), expected);
        }
        EXPECT_EQ(file_exists(dir.file("quilmar.tga")), c.runs);
    }
}

// A log that cannot be written, here to a full device, fails the run with
// status 1, the help screen alone too; a run writes its result all the same.
TEST(CommandLine, ALogThatCannotBeWrittenFailsTheRun)
{
    struct full_case {
        std::vector<std::string> args;
        bool runs;
    };
    // The second case shows no help and does no run, so what cannot be written there is the banner
    // alone.
    const full_case cases[] = {
        {{"-?"}, false},
        {{"-?", "-bf"}, false},
        {{}, true},
        {{"x"}, true},
    };
    const bytes pixels = {10, 20, 30};
    for (const full_case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, pixels)));
        run_options full;
        full.output_full = true;
        run_result r = run_quilmar(dir.path, c.args, full);
        EXPECT_EQ(r.status, 1);
        // The failure is reported by the status only; nothing goes to standard error.
        EXPECT_EQ(r.err, "");
        // The mean of a single frame is the frame itself, so the output must hold its pixels
        // unchanged.
        if (c.runs)
            EXPECT_EQ(read_file(dir.file("quilmar.tga")), output_file(1, 1, pixels));
        else
            EXPECT_FALSE(file_exists(dir.file("quilmar.tga")));
    }
}

} // namespace
