// The EXR writer's chunks on several bands: one band held in its first
// chunk while the others fill a chunk for each of their pipelines must still
// leave the chunks written in order, the file byte for byte the one a single
// band writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "output/exr_write.h"
#include "platform/band_workers.h"

namespace {

struct held_source {
    unsigned width = 37;
    bool hold_first = false; // the fill of row 0 waits for the others'
    int others_wanted = 0;   // fills of other chunks that must return first
    std::mutex lock;
    std::condition_variable changed;
    int others_done = 0;
    bool stalled = false;
};

void held_fill(void* context, result_layout layout, unsigned first, unsigned count, void* out, result_fill)
{
    held_source& s = *static_cast<held_source*>(context);
    if (first == 0 && s.hold_first) {
        // A writer that left the others waiting on this chunk before they
        // had filled as many as they hold would never get here far enough.
        std::unique_lock<std::mutex> hold(s.lock);
        s.stalled = !s.changed.wait_for(hold, std::chrono::seconds(10),
                                         [&] { return s.others_done >= s.others_wanted; });
    }
    unsigned char* to = static_cast<unsigned char*>(out);
    const unsigned bytes = result_sampleBytes(layout);
    for (unsigned y = first; y < first + count; y++)
        for (unsigned i = 0; i < s.width * 3; i++) {
            // Halves and floats of [0, 1], varying along the row and down.
            const std::uint32_t v = bytes == 2 ? (y * 131 + i * 7) % 0x3C00 : (y * 65599 + i * 977) % 0x3F800000;
            std::memcpy(to, &v, bytes);
            to += bytes;
        }
    if (first != 0) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.others_done++;
        s.changed.notify_all();
    }
}

void no_wait(void*) {}

bytes write_with(int bands, int depth, unsigned height, bool hold_first)
{
    bands_start(bands);
    held_source source;
    source.hold_first = hold_first;
    // While the first chunk is held the other bands fill a chunk for each of
    // their pipelines, as many as there are.
    const int chunks = int((height + EXR_CHUNK_ROWS - 1) / EXR_CHUNK_ROWS);
    const int others = (bands_count() - 1) * EXR_BAND_PIPELINES;
    source.others_wanted = others < chunks - 1 ? others : chunks - 1;
    scratch_dir dir;
    const std::string path = dir.file("r.exr");
    FILE* f = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    result_rows rows = {source.width, height, false, held_fill, no_wait, &source};
    const char* message = nullptr;
    EXPECT_EQ(exr_writeResult(fileno(f), "r.exr", rows, depth, exr_resultZipLevel(), &message), 1)
        << (message ? message : "");
    std::fclose(f);
    bands_stop();
    EXPECT_FALSE(source.stalled) << "the other bands stopped before filling " << source.others_wanted << " chunks";
    return read_file(path);
}

TEST(ExrWrite, ABandHeldInTheFirstChunkLeavesTheChunksWrittenInOrder)
{
#ifndef QUILMAR_EXR
    GTEST_SKIP() << "built without OpenEXR";
#else
    // Several chunks a band and a short last one; fewer chunks than bands.
    for (unsigned height : {11u * EXR_CHUNK_ROWS + 5, 2u * EXR_CHUNK_ROWS}) {
        for (int depth : {16, 32}) {
            SCOPED_TRACE(testing::Message() << height << " rows, depth " << depth);
            const bytes one = write_with(1, depth, height, false);
            ASSERT_GT(one.size(), 0u);
            EXPECT_EQ(write_with(4, depth, height, true), one);
            EXPECT_EQ(write_with(4, depth, height, false), one);
        }
    }
#endif
}

} // namespace
