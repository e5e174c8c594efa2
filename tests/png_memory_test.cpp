// libspng's memory under -png: the frame run in this process, its decoders'
// allocations made to fail through quilmar's allocator, in the probe that
// checks a frame or in the batch that decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/env_var.h"
#include "fixture/png_bytes.h"
#include "fixture/run_binary.h"
#include "platform/dir_search.h"
#include "png/png_frame.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_run.h"

namespace {

enum { RGB = 2, RGBA = 6 };

bytes frame_of(int colour_type, int depth, bool interlaced, unsigned seed)
{
    const unsigned channels = colour_type == RGBA ? 4 : 3;
    bytes s(std::size_t(5) * 4 * channels * unsigned(depth / 8));
    for (std::size_t i = 0; i < s.size(); i++)
        s[i] = std::uint8_t(seed * 41 + i * 13);
    return png_file(5, 4, colour_type, depth, s, {}, {}, interlaced);
}

// The allocations a probe of `file` makes.
std::uint64_t probe_allocations(const scratch_dir& dir, const char* name)
{
    const int fd = open(dir.file(name).c_str(), O_RDONLY);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    png_memory m;
    const png_probe p = png_probeFile(fd, std::uint64_t(st.st_size), &m);
    close(fd);
    EXPECT_EQ(p.refusal, nullptr);
    return m.allocations.load();
}

// A frame run over the PNG frames of `dir`, as main runs it under -png, with
// libspng's memory set by `limit` once the buffers are allocated. Returns
// the log and sets `status`; `left_after` is what libspng's memory holds at
// the end.
std::string png_run(const scratch_dir& dir, void (*limit)(png_memory*, std::uint64_t), std::uint64_t probe,
                    int* status, std::uint64_t* left_before, std::uint64_t* left_after)
{
    char* here = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir.path.c_str()), 0);
    frame_list names;
    int error = 0;
    EXPECT_EQ(frame_files("quilmar.tga", 1ull << 30, &names, &error, file_identity{}, png_listing{true, nullptr}),
              FRAMES_LISTED);
    const canvas_scope size(5, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(buffers_allocate(1ull << 30, TGA_READ_DEFAULT, false, true, names.size()), 1);
    png_memory* m = buffers_png();
    limit(m, probe);
    *left_before = m->left.load();
    *status = process(names);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    *left_after = m->left.load();
    m->fail_after.store(-1);
    buffers_release();
    EXPECT_EQ(chdir(here), 0);
    std::free(here);
    return out;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Any allocation of libspng's that fails, in the probe of a frame or in its
// decode in the batch, band by band or whole into a slot, ends the run as a
// frame that cannot be opened for want of memory does: one message naming
// the first frame not averaged, status 1, nothing written, and no frame
// counted as cut short. The memory left to libspng after the buffers is a
// bound too: decoders past it fail alike. A run that has the memory gives
// every byte back.
TEST(PngMemory, AnAllocationFailureEndsTheRunAsOutOfMemory)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    struct kind_case {
        const char* what;
        int colour_type, depth;
        bool interlaced;
    };
    const kind_case kinds[] = {
        {"8-bit RGB, decoded band by band", RGB, 8, false},
        {"8-bit RGB, interlaced: decoded whole", RGB, 8, true},
        {"16-bit RGBA, interlaced: decoded whole into two slots", RGBA, 16, true},
    };
    struct limit_case {
        const char* what;
        void (*limit)(png_memory*, std::uint64_t probe);
        bool fails;
    };
    const limit_case limits[] = {
        {"none", [](png_memory*, std::uint64_t) {}, false},
        {"the first allocation fails: a probe's", [](png_memory* m, std::uint64_t) { m->fail_after.store(0); }, true},
        {"every allocation after the first probe's fails: the batch's too",
         [](png_memory* m, std::uint64_t probe) { m->fail_after.store(std::int64_t(probe)); }, true},
        {"room for a probe, not a decoder", [](png_memory* m, std::uint64_t) { m->left.store(30000); }, true},
    };
    for (const char* threads : {"1", "3"}) {
        env_var pool("QUILMAR_THREADS", threads);
        for (const kind_case& k : kinds)
            for (const limit_case& l : limits) {
                SCOPED_TRACE(std::string("QUILMAR_THREADS=") + threads + ", " + k.what + ", limit: " + l.what);
                scratch_dir dir;
                for (unsigned f = 0; f < 3; f++)
                    write_file(dir.file("f" + std::to_string(f) + ".png"),
                               frame_of(k.colour_type, k.depth, k.interlaced, f));
                const std::uint64_t probe = probe_allocations(dir, "f0.png");
                int status = -1;
                std::uint64_t before = 0, after = 0;
                const std::string out = png_run(dir, l.limit, probe, &status, &before, &after);
                EXPECT_EQ(out.find("cut short"), std::string::npos) << out;
                if (l.fails) {
                    EXPECT_EQ(status, 1) << out;
                    EXPECT_TRUE(ends_with(out, "\nf0.png cannot be opened: Cannot allocate memory: "
                                               "quilmar.tga was not written.\n"))
                        << out;
                    EXPECT_NE(access(dir.file("quilmar.tga").c_str(), F_OK), 0);
                } else {
                    EXPECT_EQ(status, 0) << out;
                    EXPECT_TRUE(ends_with(out, "QUILMAR.TGA created.\n")) << out;
                    EXPECT_EQ(after, before) << "libspng's memory not all given back";
                }
            }
    }
}

} // namespace
