// End to end: -o's extension chooses the result's format and -depth its bits
// a sample; a command line that asks for what cannot be written ends before
// any frame is looked at, and a result file that cannot be written whole
// leaves the earlier one as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "fixture/frame_log.h"
#include "fixture/refused_run.h"
#include "fixture/run_binary.h"
#include "fixture/small_filesystem.h"
#include "fixture/tga_bytes.h"
#include "output/result_format.h"

namespace {

std::string joined(const std::vector<std::string>& args)
{
    std::string line = "quilmar";
    for (const std::string& a : args)
        line += " '" + a + "'";
    return line;
}

// What a build without its library says of a result `path`; "" where the
// build writes its format.
std::string not_built(const std::string& path)
{
    const result_format format = result_formatOf(path.c_str());
    if (result_formatBuilt(format))
        return "";
    if (format == RESULT_PNG)
        return "-o " + path + " needs quilmar built with libspng: this build writes no PNG files.";
    if (format == RESULT_EXR)
        return "-o " + path + " needs quilmar built with OpenEXR: this build writes no EXR files.";
    return "";
}

// Each line, one a case, is refused with its message (in a build without
// the library for its result, with that one first): exit 1, nothing
// probed, allocated or written, the earlier result untouched.
TEST(ResultFormat, ABadResultArgumentEndsTheRunBeforeAnyFrameIsRead)
{
    struct refusal {
        std::vector<std::string> args;
        const char* line;
    };
    const refusal cases[] = {
        {{"-o", "blur"}, "-o blur: quilmar writes .tga, .png or .exr files."},
        {{"-o", "blur.jpg"}, "-o blur.jpg: quilmar writes .tga, .png or .exr files."},
        {{"-o", "blur.png.gz"}, "-o blur.png.gz: quilmar writes .tga, .png or .exr files."},
        {{"-o", "out.png/blur"}, "-o out.png/blur: quilmar writes .tga, .png or .exr files."},
        {{"-o", "./blur.tga/"}, "-o ./blur.tga/: quilmar writes .tga, .png or .exr files."},
        {{"-o", ".png"}, "-o .png: quilmar writes .tga, .png or .exr files."},
        {{"-o", "blur."}, "-o blur.: quilmar writes .tga, .png or .exr files."},
        {{"-depth", "16"}, "-depth 16: it needs -o NAME.png (8 or 16) or -o NAME.exr (16 or 32)."},
        {{"-depth", "16", "-o", "blur.tga"},
         "-depth 16: blur.tga holds 8 bits a sample; -depth is for .png (8 or 16) and .exr (16 or 32)."},
        {{"-o", "blur.png", "-depth", "12"}, "-depth 12: blur.png takes -depth 8 or 16."},
        {{"-o", "blur.PNG", "-depth", "32"}, "-depth 32: blur.PNG takes -depth 8 or 16."},
        {{"-o", "blur.png", "-depth", "016"}, "-depth 016: blur.png takes -depth 8 or 16."},
        {{"-o", "blur.exr", "-depth", "8"}, "-depth 8: blur.exr takes -depth 16 (half) or 32 (float)."},
        {{"-o", "blur.exr", "-depth"}, "-depth without a number: blur.exr takes -depth 16 (half) or 32 (float)."},
        {{"-bf", "-o", "blur.exr"}, "-bf, -tf and -gray work on bytes: blur.exr holds linear light and takes none of them."},
        {{"-o", "blur.EXR", "-gray"}, "-bf, -tf and -gray work on bytes: blur.EXR holds linear light and takes none of them."},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::string line = c.line;
        for (std::size_t i = 0; i + 1 < c.args.size(); i++)
            if (c.args[i] == "-o" && !not_built(c.args[i + 1]).empty())
                line = not_built(c.args[i + 1]);
        expect_refused_untouched(c.args, line + "\n");
    }
}

// The extension is matched in any letter case, and the file holds the
// format it names: the signatures of PNG and OpenEXR, TGA's header.
TEST(ResultFormat, TheExtensionInAnyCaseNamesTheFormatWritten)
{
    struct written {
        std::vector<std::string> args;
        result_format format;
        bytes start;
    };
    const bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bytes exr = {0x76, 0x2F, 0x31, 0x01};
    const written cases[] = {
        {{"-o", "r.PNG"}, RESULT_PNG, png},
        {{"-o", "r.png", "-depth", "8"}, RESULT_PNG, png},
        {{"-o", "r.pNg", "-depth", "16"}, RESULT_PNG, png},
        {{"-o", "r.Exr"}, RESULT_EXR, exr},
        {{"-o", "r.exr", "-depth", "32"}, RESULT_EXR, exr},
        {{"-o", "r.TGA"}, RESULT_TGA, output_file(1, 1, {10, 20, 30})},
    };
    for (const written& c : cases) {
        SCOPED_TRACE(joined(c.args));
        if (!result_formatBuilt(c.format))
            continue;
        scratch_dir dir;
        write_file(dir.file("a.tga"), tga_file(frame(1, 1, {10, 20, 30})));
        const run_result r = run_quilmar(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), preamble(1, 1) + frame_log::lines({{"a.tga", true}}) + "\n" + c.args[1] +
                  " created.\n");
        const bytes got = read_file(dir.file(c.args[1]));
        ASSERT_GE(got.size(), c.start.size());
        EXPECT_EQ(bytes(got.begin(), got.begin() + long(c.start.size())), c.start);
    }
}

// A build without libspng or OpenEXR says so for the format it cannot write.
TEST(ResultFormat, ABuildWithoutTheLibraryRefusesItsFormat)
{
    int skipped = 0;
    for (const char* path : {"blur.png", "blur.exr"}) {
        if (not_built(path).empty()) {
            skipped++;
            continue;
        }
        expect_refused_untouched({"-o", path}, not_built(path) + "\n");
    }
    if (skipped == 2)
        GTEST_SKIP() << "built with libspng and OpenEXR";
}

// A write the library cannot finish, for a full device or a file size
// limit, ends the run with its cause; the earlier file stays whole and no
// temporary is left.
TEST(ResultFormat, AFailedWriteKeepsTheEarlierFileWhole)
{
    enum fault { size_limit, full_filesystem };
    struct write_case {
        std::vector<std::string> args;
        result_format format;
        fault kind;
        const char* cause;
    };
    const write_case cases[] = {
        {{"-o", "out/blur.png"}, RESULT_PNG, size_limit, "File too large"},
        {{"-o", "out/blur.png", "-depth", "16"}, RESULT_PNG, size_limit, "File too large"},
        {{"-o", "out/blur.exr"}, RESULT_EXR, size_limit, "File too large"},
        {{"-o", "out/blur.exr", "-depth", "32"}, RESULT_EXR, size_limit, "File too large"},
        {{"-o", "out/blur.png"}, RESULT_PNG, full_filesystem, "No space left on device"},
        {{"-o", "out/blur.png", "-depth", "16"}, RESULT_PNG, full_filesystem, "No space left on device"},
        {{"-o", "out/blur.exr"}, RESULT_EXR, full_filesystem, "No space left on device"},
    };
    // Noise, which no compression brings under the limit.
    bytes noise(3 * 128 * 128);
    std::uint32_t x = 12345;
    for (unsigned char& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 23);
    }
    const bytes frame_bytes = tga_file(frame(128, 128, noise, 0));
    const bytes earlier = output_file(64, 64, varied_pixels(64, 64, 2));
    for (const write_case& c : cases) {
        SCOPED_TRACE(joined(c.args) + (c.kind == size_limit ? ", a file size limit" : ", a full file system"));
        if (!result_formatBuilt(c.format))
            continue;
        scratch_dir dir;
        write_file(dir.file("a.tga"), frame_bytes);
        const std::string out = dir.file("out");
        std::unique_ptr<small_filesystem> fs;
        run_options options;
        if (c.kind == full_filesystem) {
            fs = std::make_unique<small_filesystem>(out, "128k");
            if (!fs->mounted)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        } else {
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            options.file_size_limit = 4096;
        }
        write_file(out + "/" + c.args[1].substr(4), earlier);
        std::vector<std::string> left = {c.args[1].substr(4)};
        if (c.kind == full_filesystem) {
            fill_up(out + "/zz.bin");
            left.push_back("zz.bin");
        }
        const run_result r = run_quilmar(dir.path, c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_banner(r.out), preamble(128, 128) + frame_log::lines({{"a.tga", true}}) + "\n" + c.args[1] +
                  " was not written: " + c.cause + ".\n");
        EXPECT_EQ(read_file(out + "/" + c.args[1].substr(4)), earlier);
        EXPECT_EQ(names_in(out), left);
    }
}

} // namespace
