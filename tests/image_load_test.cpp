// imageLoad in-process on real files: the outcome of the band reads decides,
// not only the size check before them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/reader_harness.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/image_load.h"
#include "tga/tga_read.h"

namespace {

const frame_rows only_read = {
    [](void*, const frame_layout&) {},
    [](void*, const frame_layout&, unsigned, unsigned, const byte*, bool) { return true; },
    nullptr,
    nullptr,
};

// Reads `name` through the frame reader and says whether it was read whole.
bool read_whole(const std::string& name)
{
    static reader_harness run;
    run.start({{image, image}, nullptr}, only_read);
    EXPECT_EQ(run.submit(name.c_str()), IMAGE_ACCEPTED);
    run.wait_all();
    EXPECT_TRUE(run.all_done);
    run.stop();
    return !run.whole.empty() && run.whole[0];
}

// A file that passed the size check can still come up short when it is read
// (it shrank, or the read failed). Here the last page of image may not be
// written, so the reads of the lower bands fail part way; the frame is larger
// than what comes with the read of its header.
TEST(ImageLoad, AReadThatComesUpShortAfterTheSizeCheckSkipsTheFrame)
{
    scratch_dir dir;
    const unsigned w = 256, h = 256;
    static_assert(3 * 256 * 256 > FRAME_CHUNK_BYTES);
    tga_frame_fields fields;
    fields.width = w;
    fields.height = h;
    write_file(dir.file("f.tga"), tga_file(fields));
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (3 * w * h + page - 1) / page * page;
    ASSERT_GE(mapped, 2 * page);
    void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const canvas_scope size(w, h);
    image = static_cast<byte*>(area);
    ASSERT_EQ(scratch_allocate(w, 4), 1);
    bands_start(4);
    EXPECT_TRUE(read_whole(dir.file("f.tga")));
    ASSERT_EQ(mprotect(static_cast<byte*>(area) + mapped - page, page, PROT_NONE), 0);
    EXPECT_FALSE(read_whole(dir.file("f.tga")));
    EXPECT_EQ(tga, -1) << "the file was left open";
    bands_stop();
    scratch_release();
    image = nullptr;
    munmap(area, mapped);
}

} // namespace
