// End to end: runs that meet an address-space or open-file limit. Each one
// ends with its result or with a message and status 1, never by a signal,
// and a run that fails keeps the earlier result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture/frame_log.h"
#include "fixture/run_binary.h"
#include "fixture/sanitizer.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "quilmar/image_load.h"
#include "sums/average.h"
#include "tga/tga_read.h"

namespace {

using frame_log::entry;

const bytes earlier = output_file(1, 1, {7, 8, 9});

// Frames for every path that runs on the pool's threads: run-length frames
// with alpha (expanded by the batch, written with their alpha), a plain one
// stored right to left (decoded row by row by the reading bands) and a plain
// one as it is.
void write_mixed_frames(const scratch_dir& dir, unsigned w, unsigned h)
{
    for (unsigned i = 0; i < 2; i++) {
        tga_kind_fields f;
        f.width = w;
        f.height = h;
        f.type = 10;
        f.pixel_size = 32;
        f.descriptor = 40;
        f.pixels.resize(4 * std::size_t(w) * h);
        for (std::size_t p = 0; p < f.pixels.size(); p++)
            f.pixels[p] = std::uint8_t((p / 64 + 37 * i) * (p % 4 == 3 ? 3 : 1));
        char name[16];
        std::snprintf(name, sizeof name, "f%u.tga", i);
        write_file(dir.file(name), tga_kind_file(f));
    }
    write_file(dir.file("f2.tga"), tga_file(frame(w, h, varied_pixels(w, h, 3), 48)));
    write_file(dir.file("f3.tga"), tga_file(frame(w, h, varied_pixels(w, h, 4), 32)));
}

// Copies of one directory of frames, each run under a limit of its own, a
// few at once.
struct limited_runs {
    enum { AT_ONCE = 4 };
    std::vector<std::unique_ptr<scratch_dir>> dirs;
    std::vector<std::string> args;
    run_options options;

    limited_runs(unsigned w, unsigned h, const std::vector<std::string>& a, const run_options& o)
        : args(a), options(o)
    {
        for (int i = 0; i < AT_ONCE; i++) {
            dirs.push_back(std::make_unique<scratch_dir>());
            write_mixed_frames(*dirs.back(), w, h);
        }
    }

    // Runs under each address-space limit (0: none), over an earlier result;
    // *results gets what each run said and *outputs the quilmar.tga it left.
    void run(const std::vector<unsigned long long>& limits, std::vector<run_result>* results,
             std::vector<bytes>* outputs)
    {
        results->assign(limits.size(), run_result{});
        outputs->assign(limits.size(), bytes{});
        for (std::size_t at = 0; at < limits.size(); at += AT_ONCE) {
            std::vector<running_program> running;
            for (std::size_t k = 0; k < AT_ONCE && at + k < limits.size(); k++) {
                write_file(dirs[k]->file("quilmar.tga"), earlier);
                run_options o = options;
                o.address_space_limit = limits[at + k];
                running.push_back(start_quilmar(dirs[k]->path, args, o));
            }
            for (std::size_t k = 0; k < running.size(); k++) {
                (*results)[at + k] = finish_program(running[k]);
                (*outputs)[at + k] = read_file(dirs[k]->file("quilmar.tga"));
            }
        }
    }

    run_result run_one(unsigned long long limit, bytes* output)
    {
        std::vector<run_result> r;
        std::vector<bytes> o;
        run({limit}, &r, &o);
        *output = o[0];
        return r[0];
    }
};

bool buffers_refused(const run_result& r)
{
    static const std::regex refused("[\\s\\S]*\n (canvas|image) allocation failed \\(\\d+ bytes remaining\\)\n");
    return r.status == 1 && std::regex_match(r.out, refused);
}

// Under every address-space limit around the one where the buffers just fit,
// a run writes the result that a run without a limit writes, with the same
// log, or fails with a message and keeps the earlier result. Above that edge
// each thread's stack takes a step of address space and leaves less for
// what comes after it; the steps are small here (a small stack limit), so a
// sweep in small steps crosses every one of them.
TEST(ResourceLimits, EveryAddressSpaceLimitEndsInTheResultOrAMessage)
{
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
#endif
    const unsigned w = 512, h = 256;
    const unsigned long long stack = 256ull << 10, step = 32ull << 10;
    // Five threads' stacks, their guard pages, and what they may take after them.
    const unsigned long long span = 2ull << 20;
    static const std::regex message("[\\s\\S]*\n( (canvas|image) allocation failed \\(\\d+ bytes remaining\\)"
                                    "|[^\n]*: Cannot allocate memory\\.)\n");
    const std::vector<std::vector<std::string>> modes = {{"-any"}, {"-linear"}, {"-any", "-linear"}};
    for (const std::vector<std::string>& args : modes) {
        std::string mode;
        for (const std::string& a : args)
            mode += a + " ";
        SCOPED_TRACE(mode);
        run_options options;
        options.stack_limit = stack;
        options.env = {"QUILMAR_THREADS=4"};
        limited_runs runs(w, h, args, options);
        bytes reference;
        run_result whole = runs.run_one(0, &reference);
        ASSERT_EQ(whole.status, 0) << whole.out << whole.err;

        // The edge: the least limit at which the buffers are not refused.
        unsigned long long low = 8ull << 20, high = 256ull << 20;
        bytes ignored;
        run_result r = runs.run_one(low, &ignored);
        while (r.status == 127 && r.out.empty() && low < high) {
            low += 2ull << 20; // the program itself did not fit
            r = runs.run_one(low, &ignored);
        }
        ASSERT_TRUE(buffers_refused(r)) << "at " << low << ":\n" << r.out << r.err;
        while (high - low > step) {
            unsigned long long middle = (low + high) / 2;
            (buffers_refused(runs.run_one(middle, &ignored)) ? low : high) = middle;
        }

        std::vector<unsigned long long> limits;
        for (unsigned long long limit = low - 2 * step; limit <= high + span; limit += step)
            limits.push_back(limit);
        std::vector<run_result> results;
        std::vector<bytes> outputs;
        runs.run(limits, &results, &outputs);
        int succeeded = 0;
        for (std::size_t i = 0; i < limits.size(); i++) {
            const run_result& got = results[i];
            SCOPED_TRACE("address space " + std::to_string(limits[i]));
            EXPECT_EQ(got.err, "");
            if (got.status == 0) {
                succeeded++;
                EXPECT_EQ(after_banner(got.out), after_banner(whole.out));
                EXPECT_TRUE(outputs[i] == reference) << "the result is not the one without a limit";
            } else {
                EXPECT_EQ(got.status, 1) << got.out;
                EXPECT_TRUE(std::regex_match(got.out, message)) << got.out;
                EXPECT_EQ(outputs[i], earlier);
            }
        }
        EXPECT_GT(succeeded, 0) << "no run got past the edge";
    }
}

// The log of a run over `entries` up to and including the first `logged` frames.
// The names of the frames and of the output file, sorted: what a run leaves
// in its directory.
std::vector<std::string> frames_and(const std::vector<entry>& entries, const std::string& output)
{
    std::vector<std::string> names = {output};
    for (const entry& e : entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string first_lines(const std::vector<entry>& entries, std::size_t logged)
{
    const std::string all = frame_log::lines(entries);
    char next[16];
    std::snprintf(next, sizeof next, "\n%4zu ", logged + 1);
    return all.substr(0, all.find(next) + 1);
}

// A frame that finds no descriptor free has the reader close the files it
// holds first: the frames in flight settle, and a batch of run-length
// frames runs with as many frames as it could open. So a limit that leaves
// one descriptor free averages every frame, exactly. A frame that cannot
// be opened even then is no bad frame: the run stops there with a message
// and writes nothing (below the one free descriptor the program itself
// cannot start).
TEST(ResourceLimits, ALimitThatLeavesOneDescriptorFreeAveragesEveryFrame)
{
    struct descriptor_case {
        const char* what;
        unsigned open_files; // RLIMIT_NOFILE; 0, 1 and 2 are the standard streams
        bool run_length;
        std::size_t logged; // frames logged before the one that cannot be opened; all: the run succeeds
        const char* output = "quilmar.tga"; // given with -o unless it is quilmar.tga
    };
    const std::size_t all = 6;
    const descriptor_case cases[] = {
        {"one descriptor free: the frames in flight closed before each frame", 4, false, all},
        {"two free", 5, false, all},
        {"three free", 6, false, all},
        {"one free, run-length frames: a batch of one frame at a time", 4, true, all},
        {"one free, -o", 4, false, all, "blur.tga"},
    };
    const unsigned w = 64, h = 32;
    for (const descriptor_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::vector<entry> entries;
        std::vector<bytes> pixels;
        for (std::size_t i = 0; i < all; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "f%zu.tga", i);
            pixels.push_back(varied_pixels(w, h, unsigned(i)));
            tga_kind_fields f;
            f.width = w;
            f.height = h;
            f.type = c.run_length ? 10 : 2;
            for (std::size_t p = 0; p < pixels.back().size(); p += 3)
                f.pixels.insert(f.pixels.end(), {pixels.back()[p], pixels.back()[p + 1], pixels.back()[p + 2], 255});
            write_file(dir.file(name), tga_kind_file(f));
            entries.push_back({name, true});
        }
        const std::string output = c.output;
        write_file(dir.file(output), earlier);
        std::vector<std::string> args;
        if (c.run_length)
            args.push_back("-any");
        if (output != "quilmar.tga")
            args.insert(args.end(), {"-o", output});
        run_options limited;
        limited.open_files_limit = c.open_files;
#ifdef UNDER_ADDRESS_SANITIZER
        // The undefined-behaviour sanitizer checks the type of each new
        // thread's state through a pipe, two descriptors that these limits
        // do not leave: one thread, and batches of one frame.
        limited.env = {"QUILMAR_THREADS=1"};
#else
        limited.env = {"QUILMAR_THREADS=4"}; // a batch of up to five frames
#endif
        run_result r = run_quilmar(dir.path, args, limited);
        EXPECT_EQ(r.err, "");
        if (c.logged == all) {
            EXPECT_EQ(r.status, 0);
            std::string created = frame_log::created;
            if (output != "quilmar.tga")
                created.replace(created.find("QUILMAR.TGA"), 11, output);
            EXPECT_EQ(after_banner(r.out), preamble(w, h) + frame_log::lines(entries) + created);
            EXPECT_TRUE(read_file(dir.file(output)) == output_file(w, h, rounded_mean(pixels)))
                << "the result is not the average";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(after_banner(r.out), preamble(w, h) + first_lines(entries, c.logged) + "\n" +
                      entries[c.logged].name + " cannot be opened: Too many open files: " + output +
                      " was not written.\n");
            EXPECT_EQ(read_file(dir.file(output)), earlier);
        }
        EXPECT_EQ(dir.names(), frames_and(entries, output)) << "a temporary file is left";
    }
}

// A frame whose open fails for want of the system's file table (ENFILE) or
// of kernel memory (ENOMEM), which no limit of the process brings about and
// a preloaded library stands in for, is no bad frame either: the run stops
// with a message that names the file it would have written, -o's PATH
// among them, and writes nothing. The first frame is opened to size the
// canvas, the others in the frame run.
TEST(ResourceLimits, AFrameThatTheSystemCannotOpenEndsTheRun)
{
    struct system_case {
        const char* what;
        const char* failing; // the frame whose open fails
        int cause;
        const char* output;  // given with -o unless it is quilmar.tga
        const char* told;    // strerror(cause)
    };
    const system_case cases[] = {
        {"the first frame, the file table full", "f0.tga", ENFILE, "quilmar.tga", "Too many open files in system"},
        {"the first frame, the file table full, -o", "f0.tga", ENFILE, "blur.tga", "Too many open files in system"},
        {"the first frame, out of kernel memory", "f0.tga", ENOMEM, "quilmar.tga", "Cannot allocate memory"},
        {"the first frame, out of kernel memory, -o", "f0.tga", ENOMEM, "blur.tga", "Cannot allocate memory"},
        {"a later frame, out of kernel memory", "f2.tga", ENOMEM, "quilmar.tga", "Cannot allocate memory"},
        {"a later frame, the file table full, -o", "f2.tga", ENFILE, "blur.tga", "Too many open files in system"},
    };
    const unsigned w = 4, h = 2;
    for (const system_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::vector<entry> entries;
        for (int i = 0; i < 4; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "f%d.tga", i);
            write_file(dir.file(name), tga_file(frame(w, h, varied_pixels(w, h, unsigned(i)))));
            entries.push_back({name, true});
        }
        const std::string output = c.output;
        write_file(dir.file(output), earlier);
        std::vector<std::string> args;
        if (output != "quilmar.tga")
            args = {"-o", output};
        run_options failing;
        failing.env = {"LD_PRELOAD=" OPEN_FAILS_LIBRARY, "OPEN_FAILS=" + std::string(c.failing) + ":" + std::to_string(c.cause)};
        run_result r = run_quilmar(dir.path, args, failing);
        EXPECT_EQ(r.status, 1);
        std::string told = c.failing;
        told += " cannot be opened: ";
        told += c.told;
        told += ": ";
        told += output;
        told += " was not written.\n";
        const std::string probe = "++preprocessing - get width/height\n";
        if (std::string(c.failing) == "f0.tga") {
            EXPECT_EQ(after_banner(r.out), probe + told);
        } else {
            EXPECT_EQ(after_banner(r.out), preamble(w, h) + first_lines(entries, 2) + "\n" + told);
        }
        EXPECT_EQ(read_file(dir.file(output)), earlier);
        EXPECT_EQ(dir.names(), frames_and(entries, output)) << "a temporary file is left";
    }
}

// Opening a frame tells a want of descriptors from a name that is no regular
// file and from one that is gone, so that only the first ends a run: the
// cause is in errno (0 for no regular file, whatever errno held before), and
// imageLoad says IMAGE_UNOPENED for the first alone. Each case runs in a
// child, with no descriptor free where the case says so.
TEST(ResourceLimits, AnOpenThatFindsNoDescriptorIsToldApart)
{
    scratch_dir dir;
    write_file(dir.file("a.tga"), tga_file(frame(2, 2, varied_pixels(2, 2, 1))));
    ASSERT_EQ(mkdir(dir.file("d.tga").c_str(), 0755), 0);
    struct open_case {
        const char* what;
        const char* name;
        bool no_descriptor_free;
        int cause;
        bool unopened;
    };
    const open_case cases[] = {
        {"a frame, no descriptor free", "a.tga", true, EMFILE, true},
        {"a directory", "d.tga", false, 0, false},
        {"a name that is gone", "gone.tga", false, ENOENT, false},
    };
    enum { UNOPENED = 64, OPENED = 128 };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir.file(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.no_descriptor_free) {
                close_range(3, ~0u, 0);
                rlimit none = {3, 3};
                setrlimit(RLIMIT_NOFILE, &none);
            }
            std::uint64_t size;
            errno = EMFILE; // left over from an earlier failure
            int fd = tga_openRegularFd(name.c_str(), &size);
            int cause = errno;
            if (fd >= 0)
                _exit(OPENED);
            static image_found found;
            bool unopened = imageLoad(name.c_str(), TGA_READ_DEFAULT, &found) == IMAGE_UNOPENED
                && found.cause == cause;
            _exit((cause & (UNOPENED - 1)) | (unopened ? UNOPENED : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.cause | (c.unopened ? UNOPENED : 0));
    }
}

} // namespace
