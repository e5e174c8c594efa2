// The batch of run-length frames, in this process: it reads the frames that
// the frame run checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fixture/run_binary.h"
#include "fixture/tga_kinds.h"
#include "platform/band_workers.h"
#include "platform/dir_search.h"
#include "quilmar/average.h"
#include "quilmar/buffers.h"
#include "frames/frame_reader.h"
#include "quilmar/image_load.h"

namespace {

// A run-length frame that imageLoad has checked is averaged as it was then,
// even when another file takes its name before the batch reads it: the batch
// is handed the file itself, not its name, so the frame is one file with one
// outcome.
TEST(FrameBatch, TheBatchReadsTheFileThatWasCheckedWhateverBecomesOfItsName)
{
    const unsigned w = 9, h = 4;
    scratch_dir dir;
    tga_kind_fields checked;
    checked.width = w;
    checked.height = h;
    checked.type = 10;
    for (unsigned i = 0; i < w * h; i++)
        for (std::uint8_t c : {std::uint8_t(i / 3), std::uint8_t(7 * i), std::uint8_t(200 - i), std::uint8_t(255)})
            checked.pixels.push_back(c);
    write_file(dir.file("f0.tga"), tga_kind_file(checked));
    write_file(dir.file("other"), tga_file(frame(w, h, varied_pixels(w, h, 3))));

    char* here = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    frame_list names;
    int error = 0;
    ASSERT_EQ(frame_files("quilmar.tga", 1ull << 30, &names, &error), FRAMES_LISTED);
    canvas_tgah = tga_header{};
    canvas_tgah.Width = word(w);
    canvas_tgah.Height = word(h);
    testing::internal::CaptureStdout();
    ASSERT_EQ(buffers_allocate(1ull << 30, TGA_READ_ANY), 1);
    testing::internal::GetCapturedStdout();
    bands_start(frames_threads(2));
    static frame_reader reader;
    frames_start(&reader, {{image, canvas}, buffers_batch()}, into_average);

    static image_found found;
    ASSERT_EQ(imageLoad(names[0], TGA_READ_ANY, &found), IMAGE_ACCEPTED);
    EXPECT_TRUE(found.file.layout.run_length);
    ASSERT_EQ(std::rename("other", "f0.tga"), 0);
    const tga_layout layout = found.file.layout;
    const unsigned number = frames_submit(&reader, found.file);
    bool whole = false;
    EXPECT_TRUE(frames_done(&reader, number, true, &whole));
    EXPECT_TRUE(whole);
    frames_stop(&reader);
    EXPECT_EQ(average_count(layout), 1);
    average_finish();
    bytes want = expected_mean(w, h, {stored_colours(checked)}, false);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), bytes(want.begin() + TGA_HEADER_SIZE, want.end()));

    bands_stop();
    buffers_release();
    canvas_tgah = tga_header{};
    EXPECT_EQ(chdir(here), 0);
    std::free(here);
}

} // namespace
