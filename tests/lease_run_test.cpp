// Runs of the program while other programs open its frames for writing, and
// the signal a lease's break sends: no such open ever ends or spoils a run.
// Colour-mapped frames read under leases keep their own maps however far
// the bands run ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "platform/read_lease.h"
#include "quilmar/run_summary.h"

namespace {

std::string frame_name(unsigned i)
{
    char name[32];
    std::snprintf(name, sizeof name, "f%04u.tga", i);
    return name;
}

// The signal a lease's break sends is named before the lease exists: from
// its first moment, a break signals nothing that ends the process.
TEST(LeaseRun, ALeaseBreakSendsASignalThatIsIgnoredByDefault)
{
    scratch_dir dir;
    write_file(dir.file("f.tga"), bytes(100, 1));
    const int fd = open(dir.file("f.tga").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (!lease_take(fd)) {
        close(fd);
        GTEST_SKIP() << "the file system grants no leases";
    }
    EXPECT_EQ(fcntl(fd, F_GETSIG), SIGURG);
    EXPECT_TRUE(lease_unbroken(fd));
    const int writer = open(dir.file("f.tga").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(writer, -1) << "the open for writing did not wait for the lease";
    EXPECT_FALSE(lease_unbroken(fd));
    close(fd);
}

// A program opening every frame for writing in a loop, without blocking,
// all through long runs: each open breaks a lease, or keeps one from being
// taken. The runs end as they would alone, every frame averaged exactly.
TEST(LeaseRun, LeaseBreaksInALoopNeverEndTheRun)
{
    const unsigned width = 256, height = 256, frames = 200;
    scratch_dir dir;
    std::vector<bytes> pixels;
    std::vector<std::string> names;
    for (unsigned i = 0; i < frames; i++) {
        bytes p(3u * width * height);
        for (std::size_t k = 0; k < p.size(); k++)
            p[k] = std::uint8_t(k * 7 + i * 13);
        tga_frame_fields s;
        s.width = width;
        s.height = height;
        s.pixels = p;
        pixels.push_back(p);
        names.push_back(dir.file(frame_name(i)));
        write_file(names.back(), tga_file(s));
    }
    const bytes expected = output_file(width, height, rounded_mean(pixels));
    for (const char* threads : {"QUILMAR_THREADS=1", "QUILMAR_THREADS=2", "QUILMAR_THREADS=4", "QUILMAR_THREADS=8"}) {
        SCOPED_TRACE(threads);
        std::atomic<bool> stop{false};
        std::atomic<long> opens{0};
        std::thread writer([&] {
            while (!stop)
                for (const std::string& name : names) {
                    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        close(fd);
                    opens++;
                }
        });
        run_options o;
        o.env.push_back(threads);
        const run_result r = run_quilmar(dir.path, {}, o);
        stop = true;
        writer.join();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected);
        EXPECT_GT(opens, long(frames));
    }
}

// Colour-mapped frames, each with a map of its own, read under leases by
// bands that run ahead: a frame's map is read before a slot is free, so the
// maps kept outnumber the frames in flight by one. Every frame is averaged
// through its own map.
TEST(LeaseRun, ColourMappedFramesInFlightKeepTheirOwnMaps)
{
    const unsigned width = 512, height = 512, frames = 40;
    scratch_dir dir;
    std::vector<bytes> colours;
    for (unsigned i = 0; i < frames; i++) {
        tga_kind_fields k;
        k.width = width;
        k.height = height;
        k.type = 1;
        k.pixel_size = 8;
        k.pixels.resize(4ull * width * height);
        for (std::size_t p = 0; p < std::size_t(width) * height; p++) {
            const unsigned c = unsigned(p * 2654435761u >> 26); // 64 colours
            k.pixels[4 * p] = std::uint8_t(c * 4 + i);
            k.pixels[4 * p + 1] = std::uint8_t(255 - c * 3 - i * 5);
            k.pixels[4 * p + 2] = std::uint8_t(c * 2 + i * 11);
            k.pixels[4 * p + 3] = 255;
        }
        colours.push_back(stored_colours(k));
        write_file(dir.file(frame_name(i)), tga_kind_file(k));
    }
    const bytes expected = expected_mean(width, height, colours, false);
    for (const char* threads : {"QUILMAR_THREADS=4", "QUILMAR_THREADS=9"}) {
        SCOPED_TRACE(threads);
        run_options o;
        o.env.push_back(threads);
        const run_result r = run_quilmar(dir.path, {"-any"}, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected);
    }
}

// The summary counts frames changed while read under their own words, after
// the others.
TEST(LeaseRun, TheSummaryCountsFramesChangedWhileRead)
{
    run_tally t = tally_start();
    for (frame_skip skip : {FRAME_TAKEN, SKIP_CHANGED, SKIP_SHORT, SKIP_CHANGED, SKIP_COLOUR})
        tally_frame(&t, skip, nullptr, TGA_READ_ANY);
    testing::internal::CaptureStdout();
    tally_printSkippedLine(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1 of 5 frames averaged; skipped: 1 cut short, 1 with colours outside their map, 2 changed while read.\n");
}

} // namespace
