// Asking ahead for frames from the disk: of the names allowed, every one not
// passed is asked for once, by whichever thread comes first, and none beyond
// them; four threads asking at once ask for them all and report no work left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture/page_cache.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "frames/frame_prefetch.h"

namespace {

// Whether the disk has brought pages of the file at `path` into the page
// cache within ten seconds of being asked: the reads go on after the asking.
bool comes_in(const std::string& path)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pages_cached(path) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pages_cached(path) > 0;
}

TEST(FramePrefetch, ThreadsAskingAtOnceAskForEveryAllowedFrameOnceAndNoOther)
{
    // Frames of 16 MiB: four of them are allowed at a time.
    const std::size_t frame_bytes = PREFETCH_BYTES / 4, count = 9;
    scratch_dir dir;
    frame_list names;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%zu.tga", i);
        paths.push_back(dir.file(name));
        write_file(paths.back(), bytes(frame_bytes, std::uint8_t(i)));
        ASSERT_TRUE(frame_list_append(&names, paths.back().c_str(), 1ull << 30));
    }
    for (const std::string& path : paths)
        drop_from_page_cache(path);
    for (const std::string& path : paths)
        if (pages_cached(path) > 0)
            GTEST_SKIP() << "the kernel keeps the frames in its page cache";

    static frame_prefetch p;
    prefetch_start(&p, names);
    EXPECT_FALSE(prefetch_one(&p)) << "nothing allowed yet";
    // Frame 1 is being read: 2 to 5 may be asked for.
    prefetch_after(&p, 2, frame_bytes);
    EXPECT_TRUE(prefetch_asked(&p, 5));
    EXPECT_FALSE(prefetch_asked(&p, 6));
    std::atomic<int> asked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            while (prefetch_one(&p))
                asked++;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(asked, 4);
    EXPECT_FALSE(prefetch_one(&p));
    for (std::size_t i = 2; i < 6; i++)
        EXPECT_TRUE(comes_in(paths[i])) << "frame " << i;
    for (std::size_t i : {0, 1, 6, 7, 8})
        EXPECT_EQ(pages_cached(paths[i]), 0u) << "frame " << i;

    // Frame 7 checked: 6 was passed before it was asked for, 8 is asked for.
    prefetch_after(&p, 8, frame_bytes);
    EXPECT_TRUE(prefetch_one(&p));
    EXPECT_FALSE(prefetch_one(&p));
    EXPECT_TRUE(comes_in(paths[8]));
    EXPECT_EQ(pages_cached(paths[6]), 0u);
    EXPECT_EQ(pages_cached(paths[7]), 0u);
}

// Stopped, it asks for nothing more, also what was allowed before; it says
// whether it had been asking, once.
TEST(FramePrefetch, AStoppedPrefetchAsksForNothingMore)
{
    scratch_dir dir;
    frame_list names;
    for (int i = 0; i < 3; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%d.tga", i);
        const std::string path = dir.file(name);
        write_file(path, bytes(100, 7));
        ASSERT_TRUE(frame_list_append(&names, path.c_str(), 1ull << 30));
    }
    static frame_prefetch p;
    prefetch_start(&p, names);
    EXPECT_FALSE(prefetch_stop(&p)) << "nothing was allowed";
    prefetch_start(&p, names);
    prefetch_after(&p, 1, 100);
    EXPECT_TRUE(prefetch_one(&p));
    EXPECT_TRUE(prefetch_stop(&p));
    EXPECT_FALSE(prefetch_one(&p)) << "frame 2 was allowed";
    prefetch_after(&p, 2, 100);
    EXPECT_FALSE(prefetch_one(&p));
    EXPECT_FALSE(prefetch_stop(&p)) << "stopped before";
    EXPECT_EQ(p.asking.load(), 0);
}

} // namespace
