// End to end: the refusals of -group, -shutter and -window, and a sequence
// that ends early keeping every output written before, whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"

namespace {

std::string command_line(const std::vector<std::string>& args)
{
    std::string line = "quilmar";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}

// `count` frames f0.tga, f1.tga, ... of 2 x 1 in `dir`, and their pixels.
std::vector<bytes> put_frames(const scratch_dir& dir, int count)
{
    std::vector<bytes> pixels;
    for (int i = 0; i < count; i++) {
        pixels.push_back(varied_pixels(2, 1, i + 1));
        std::string name = "f";
        name += std::to_string(i);
        write_file(dir.file(name + ".tga"), tga_file(frame(2, 1, pixels.back())));
    }
    return pixels;
}

const std::string pattern_needed =
    "-group needs -o PATTERN with one run of #: quilmar -group 10 -o blur/####.tga\n";
const std::string window_pattern_needed =
    "-window needs -o PATTERN with one run of #: quilmar -window 3 -o blur/####.tga\n";
const std::string shutter_alone = "-shutter needs -group: quilmar -group 16 -shutter 180 -o blur/####.tga\n";

} // namespace

// Each refusal is one line after the start-up report, exit status 1, and
// nothing is read (no listing, no probe) or written.
TEST(SequenceOption, ABadCommandLineIsRefusedWithOneLineAndNothingDone)
{
    struct refusal {
        std::vector<std::string> args;
        std::string told;
    };
    const refusal cases[] = {
        {{"-group", "10"}, pattern_needed},
        {{"-group", "10", "-o", "blur.tga"}, pattern_needed},
        {{"-group", "10", "-o", "a#b#.tga"}, pattern_needed},
        {{"-group", "10", "-o", "#/##.tga"}, pattern_needed},
        {{"-group", "0", "-o", "##.tga"}, "-group 0: N is a whole number from 1 to 100000.\n"},
        {{"-group", "100001", "-o", "##.tga"}, "-group 100001: N is a whole number from 1 to 100000.\n"},
        {{"-group", "99999999999999999999", "-o", "##.tga"},
         "-group 99999999999999999999: N is a whole number from 1 to 100000.\n"},
        {{"-group", "-5", "-o", "##.tga"}, "-group -5: N is a whole number from 1 to 100000.\n"},
        {{"-group", "1e3", "-o", "##.tga"}, "-group 1e3: N is a whole number from 1 to 100000.\n"},
        {{"-group", "", "-o", "##.tga"}, "-group without a number: N is a whole number from 1 to 100000.\n"},
        {{"-o", "##.tga", "-group"}, "-group without a number: N is a whole number from 1 to 100000.\n"},
        {{"-shutter", "180"}, shutter_alone},
        {{"-shutter", "180", "-o", "##.tga"}, shutter_alone},
        {{"-group", "4", "-shutter", "0", "-o", "##.tga"}, "-shutter 0: DEG is a whole number from 1 to 360.\n"},
        {{"-group", "4", "-shutter", "361", "-o", "##.tga"}, "-shutter 361: DEG is a whole number from 1 to 360.\n"},
        {{"-group", "4", "-shutter", "90.5", "-o", "##.tga"},
         "-shutter 90.5: DEG is a whole number from 1 to 360.\n"},
        {{"-group", "4", "-o", "##.tga", "-shutter"}, "-shutter without a number: DEG is a whole number from 1 to 360.\n"},
        {{"-group", "4", "-o", "##.xyz"}, "-o ##.xyz: quilmar writes .tga, .png or .exr files.\n"},
        {{"-window", "3"}, window_pattern_needed},
        {{"-window", "3", "-o", "blur.tga"}, window_pattern_needed},
        {{"-window", "3", "-o", "#a#.tga"}, window_pattern_needed},
        {{"-window", "0", "-o", "##.tga"}, "-window 0: N is a whole number from 1 to 100000.\n"},
        {{"-window", "100001", "-o", "##.tga"}, "-window 100001: N is a whole number from 1 to 100000.\n"},
        {{"-window", "+3", "-o", "##.tga"}, "-window +3: N is a whole number from 1 to 100000.\n"},
        {{"-o", "##.tga", "-window"}, "-window without a number: N is a whole number from 1 to 100000.\n"},
        {{"-window", "3", "-shutter", "180", "-o", "##.tga"}, shutter_alone},
        {{"-window", "3", "-group", "3", "-o", "##.tga"},
         "-group and -window are two ways to make a sequence: give one of them.\n"},
        {{"-group", "3", "-window", "x"}, "-group and -window are two ways to make a sequence: give one of them.\n"},
        {{"-window", "4", "-o", "##.xyz"}, "-o ##.xyz: quilmar writes .tga, .png or .exr files.\n"},
        {{"-group", "4", "-o", "##.tga", "-depth", "16"},
         "-depth 16: ##.tga holds 8 bits a sample; -depth is for .png (8 or 16) and .exr (16 or 32).\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        scratch_dir dir;
        put_frames(dir, 2);
        const std::vector<std::string> before = dir.names();
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), c.told);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.names(), before);
    }
}

// The limits themselves are taken, and the option's last value counts.
TEST(SequenceOption, TheLimitsOfNAndDegAreTaken)
{
    struct limit_case {
        std::vector<std::string> args;
        bool middle_only; // of the block of three frames, only the middle one is averaged
    };
    const limit_case cases[] = {
        {{"-group", "100000", "-o", "o#.tga"}, false},
        {{"-group", "1", "-shutter", "1", "-group", "3", "-o", "o#.tga"}, true},
        {{"-group", "100000", "-shutter", "360", "-o", "o#.tga"}, false},
        {{"-group", "00003", "-shutter", "1", "-o", "o#.tga"}, true},
        {{"-group", "3", "-shutter", "1", "-shutter", "360", "-o", "o#.tga"}, false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 3);
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        const bytes expected = c.middle_only ? output_file(2, 1, pixels[1])
                                             : output_file(2, 1, rounded_mean({pixels[0], pixels[1], pixels[2]}));
        EXPECT_EQ(read_file(dir.file("o1.tga")), expected);
    }
}

// An output that cannot be written ends the run there: the outputs before it
// stay whole and exact, no temporary file is left, and the closing line
// names the last one written; under -group and -window alike.
TEST(SequenceRun, AnOutputThatCannotBeWrittenEndsTheRunKeepingThoseBefore)
{
    struct unwritable_case {
        std::vector<std::string> args;
        std::string end;
        std::vector<std::vector<int>> kept; // the frames of out/1.tga and out/2.tga
    };
    const unwritable_case cases[] = {
        {{"-group", "2", "-o", "out/#.tga"},
         "   6       f5.tga loaded... average... (0.750000)\n",
         {{0, 1}, {2, 3}}},
        {{"-window", "2", "-o", "out/#.tga"},
         "   4       f3.tga loaded... average... (0.500000)\n",
         {{0, 1}, {1, 2}}},
    };
    for (const unwritable_case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 8);
        mkdir(dir.file("out").c_str(), 0755);
        mkdir(dir.file("out/3.tga").c_str(), 0755);
        run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        const std::string out = after_banner(r.out);
        const std::string end = c.end + "out/3.tga was not written: Is a directory.\n"
                                        "2 outputs written, the last out/2.tga.\n";
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end);
        for (int k = 0; k < 2; k++) {
            std::vector<bytes> frames;
            for (int f : c.kept[std::size_t(k)])
                frames.push_back(pixels[std::size_t(f)]);
            EXPECT_EQ(read_file(dir.file("out/" + std::to_string(k + 1) + ".tga")),
                      output_file(2, 1, rounded_mean(frames)));
        }
        EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"1.tga", "2.tga", "3.tga"}));
    }
}

// A frame that cannot be opened for want of descriptors ends the run at its
// block, which writes nothing; the outputs before it stay.
TEST(SequenceRun, AFrameThatCannotBeOpenedEndsTheRunAtItsBlock)
{
    struct end_case {
        const char* failing;
        std::string closing;
    };
    const end_case cases[] = {
        {"f1.tga", "f1.tga cannot be opened: Too many open files: out/1.tga was not written.\nNo output was written.\n"},
        {"f4.tga", "f4.tga cannot be opened: Too many open files: out/3.tga was not written.\n"
                   "2 outputs written, the last out/2.tga.\n"},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.failing);
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 6);
        mkdir(dir.file("out").c_str(), 0755);
        run_options failing;
        failing.env = {"LD_PRELOAD=" OPEN_FAILS_LIBRARY, "OPEN_FAILS=" + std::string(c.failing) + ":24"};
        run_result r = run_quilmar(dir.path, {"-group", "2", "-o", "out/#.tga"}, failing);
        EXPECT_EQ(r.status, 1);
        const std::string out = after_banner(r.out);
        ASSERT_GE(out.size(), c.closing.size());
        EXPECT_EQ(out.substr(out.size() - c.closing.size()), c.closing);
        if (std::string(c.failing) == "f4.tga") {
            EXPECT_EQ(read_file(dir.file("out/1.tga")), output_file(2, 1, rounded_mean({pixels[0], pixels[1]})));
            EXPECT_EQ(read_file(dir.file("out/2.tga")), output_file(2, 1, rounded_mean({pixels[2], pixels[3]})));
            EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"1.tga", "2.tga"}));
        } else {
            EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{});
        }
    }
}

// A frame that has left the window and cannot be opened again for its
// take-back, for want of descriptors, ends the run at the output that needs
// it; the outputs before it stay. A frame is opened to be probed, added and
// taken back, the first frame once more to fix the canvas.
TEST(SequenceRun, ATakeBackThatCannotBeOpenedEndsTheWindowKeepingThoseBefore)
{
    struct end_case {
        const char* failing;
        const char* opened_before;
        std::size_t kept;
    };
    const end_case cases[] = {{"f0.tga", "2", 2}, {"f1.tga", "1", 3}};
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.failing);
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 6);
        mkdir(dir.file("out").c_str(), 0755);
        run_options failing;
        failing.env = {"LD_PRELOAD=" OPEN_FAILS_LIBRARY, "OPEN_FAILS=" + std::string(c.failing) + ":24",
                       "OPEN_FAILS_AFTER=" + std::string(c.opened_before)};
        run_result r = run_quilmar(dir.path, {"-window", "3", "-o", "out/#.tga"}, failing);
        EXPECT_EQ(r.status, 1);
        const std::string last = "out/" + std::to_string(c.kept);
        const std::string closing = std::string(c.failing) + " cannot be opened: Too many open files: out/"
            + std::to_string(c.kept + 1) + ".tga was not written.\n" + std::to_string(c.kept)
            + " outputs written, the last " + last + ".tga.\n";
        const std::string out = after_banner(r.out);
        ASSERT_GE(out.size(), closing.size());
        EXPECT_EQ(out.substr(out.size() - closing.size()), closing);
        std::vector<std::string> written;
        for (std::size_t k = 1; k <= c.kept; k++) {
            std::vector<bytes> window;
            for (std::size_t i = k > 1 ? k - 2 : 0; i < std::min<std::size_t>(k + 1, 6); i++)
                window.push_back(pixels[i]);
            const std::string name = std::to_string(k) + ".tga";
            EXPECT_EQ(read_file(dir.file("out/" + name)), output_file(2, 1, rounded_mean(window))) << name;
            written.push_back(name);
        }
        EXPECT_EQ(names_in(dir.file("out")), written);
    }
}

// A frame whose file changes or goes away after its add, before the window
// leaves it, cannot be taken back: the run ends at the output that needs
// the take-back, keeping the outputs before it, made of the frame as it was.
TEST(SequenceRun, AFrameChangedBeforeItsTakeBackEndsTheWindowKeepingThoseBefore)
{
    for (const char* how : {"write", "remove"}) {
        SCOPED_TRACE(how);
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 6);
        mkdir(dir.file("out").c_str(), 0755);
        run_options changing;
        // Once f0 is added, f0 changes as f2 is opened for the second output;
        // the third output takes f0 back.
        changing.env = {"LD_PRELOAD=" OPEN_FAILS_LIBRARY, "OPEN_CHANGES=f2.tga:f0.tga:" + std::string(how)};
        run_result r = run_quilmar(dir.path, {"-window", "3", "-o", "out/#.tga"}, changing);
        EXPECT_EQ(r.status, 1);
        const std::string out = after_banner(r.out);
        const std::string end = "   3       f2.tga loaded... average... (0.500000)\n"
                                "out/2.tga created: frames 1-3, 3 averaged.\n"
                                "\nf0.tga changed between its add and its take-back: out/3.tga was not written.\n"
                                "2 outputs written, the last out/2.tga.\n";
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end);
        EXPECT_EQ(read_file(dir.file("out/1.tga")), output_file(2, 1, rounded_mean({pixels[0], pixels[1]})));
        EXPECT_EQ(read_file(dir.file("out/2.tga")),
                  output_file(2, 1, rounded_mean({pixels[0], pixels[1], pixels[2]})));
        EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"1.tga", "2.tga"}));
    }
}

// A commit that fails while the frames after its output are read ends the
// run as the write of that output would have: the log through its frames,
// its message, the outputs before it kept whole, nothing after it left, no
// temporary file; a failed flush of the file or of the directory, under
// -group and -window alike.
TEST(SequenceRun, ACommitThatFailsWhileTheNextFramesAreReadEndsTheRunThere)
{
    struct commit_case {
        std::vector<std::string> args;
        std::string fails; // FSYNC_FAILS
        std::string end;
        std::vector<std::vector<int>> kept; // the frames of out/1.tga, ...
    };
    const std::string io = "Input/output error";
    const commit_case cases[] = {
        {{"-group", "2", "-o", "out/#.tga"}, "file:2:5",
         "out/1.tga created: frames 1-2, 2 averaged.\n"
         "   3       f2.tga loaded... average... (0.375000)\n"
         "   4       f3.tga loaded... average... (0.500000)\n"
         "out/2.tga was not written: " + io + ".\n1 output written, the last out/1.tga.\n",
         {{0, 1}}},
        {{"-window", "2", "-o", "out/#.tga"}, "file:2:5",
         "out/1.tga created: frames 1-2, 2 averaged.\n"
         "   3       f2.tga loaded... average... (0.375000)\n"
         "out/2.tga was not written: " + io + ".\n1 output written, the last out/1.tga.\n",
         {{0, 1}}},
        {{"-group", "2", "-o", "out/#.tga"}, "directory:1:5",
         "   2       f1.tga loaded... average... (0.250000)\n"
         "out/1.tga is in place, but its directory was not flushed to disk: " + io + ".\nNo output was written.\n",
         {{0, 1}}},
        {{"-window", "2", "-o", "out/#.tga"}, "directory:1:5",
         "   2       f1.tga loaded... average... (0.250000)\n"
         "out/1.tga is in place, but its directory was not flushed to disk: " + io + ".\nNo output was written.\n",
         {{0, 1}}},
    };
    for (const commit_case& c : cases) {
        SCOPED_TRACE(command_line(c.args) + " " + c.fails);
        scratch_dir dir;
        const std::vector<bytes> pixels = put_frames(dir, 8);
        mkdir(dir.file("out").c_str(), 0755);
        run_options failing;
        failing.env = {"LD_PRELOAD=" OPEN_FAILS_LIBRARY, "FSYNC_FAILS=" + c.fails};
        run_result r = run_quilmar(dir.path, c.args, failing);
        EXPECT_EQ(r.status, 1);
        const std::string out = after_banner(r.out);
        ASSERT_GE(out.size(), c.end.size());
        EXPECT_EQ(out.substr(out.size() - c.end.size()), c.end);
        std::vector<std::string> names;
        for (std::size_t k = 0; k < c.kept.size(); k++) {
            std::vector<bytes> frames;
            for (int f : c.kept[k])
                frames.push_back(pixels[std::size_t(f)]);
            names.push_back(std::to_string(k + 1) + ".tga");
            EXPECT_EQ(read_file(dir.file("out/" + names.back())), output_file(2, 1, rounded_mean(frames)));
        }
        EXPECT_EQ(names_in(dir.file("out")), names);
    }
}
