// The batch of run-length frames, in this process: it reads the frames that
// the frame run checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <unistd.h>

#include "fixture/env_var.h"
#include "fixture/run_binary.h"
#include "fixture/tga_kinds.h"
#include "platform/band_workers.h"
#include "platform/dir_search.h"
#include "quilmar/buffers.h"
#include "frames/frame_reader.h"
#include "quilmar/image_load.h"
#include "sums/average.h"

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

// Frames of both kinds go through the one reader in any order: the
// run-length ones wait in a batch, which runs when a banded frame follows and
// at the end, and every frame gets its verdict under the number it was
// submitted with. A run-length frame whose packets end early is cut short
// and leaves nothing in the average.
TEST(FrameBatch, BandedAndRunLengthFramesGetTheirVerdictsInTheOrderSubmitted)
{
    const unsigned w = 9, h = 4;
    scratch_dir dir;
    std::vector<bytes> colours;
    std::vector<bool> want_whole;
    const char* kinds = "prrprr"; // plain, run-length
    for (unsigned f = 0; kinds[f]; f++) {
        tga_kind_fields k;
        k.width = w;
        k.height = h;
        k.type = kinds[f] == 'p' ? 2 : 10;
        for (unsigned i = 0; i < w * h; i++)
            for (std::uint8_t c : {std::uint8_t(i + f), std::uint8_t(7 * i + 3 * f), std::uint8_t(200 - i), std::uint8_t(255)})
                k.pixels.push_back(c);
        bytes file = tga_kind_file(k);
        const bool cut = f == 2;
        if (cut)
            file.resize(TGA_HEADER_SIZE + 6); // one packet's header and a pixel: held, but not whole
        else
            colours.push_back(stored_colours(k));
        want_whole.push_back(!cut);
        char name[16];
        std::snprintf(name, sizeof name, "f%u.tga", f);
        write_file(dir.file(name), file);
    }

    char* here = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    frame_list names;
    int error = 0;
    ASSERT_EQ(frame_files("quilmar.tga", 1ull << 30, &names, &error), FRAMES_LISTED);
    canvas_tgah = tga_header{};
    canvas_tgah.Width = word(w);
    canvas_tgah.Height = word(h);
    // Two bands on the calling thread and one more: a batch takes two frames.
    env_var threads("QUILMAR_THREADS", "2");
    testing::internal::CaptureStdout();
    ASSERT_EQ(buffers_allocate(1ull << 30, TGA_READ_ANY), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(buffers_threads(), 2);
    bands_start(buffers_threads());
    static frame_reader reader;
    frames_start(&reader, {{image, canvas}, buffers_batch()}, into_average);
    static image_found found;
    std::vector<unsigned> numbers;
    std::vector<tga_layout> layouts;
    for (std::size_t i = 0; i < names.size(); i++) {
        ASSERT_EQ(imageLoad(names[i], TGA_READ_ANY, &found), IMAGE_ACCEPTED) << names[i];
        layouts.push_back(found.file.layout);
        numbers.push_back(frames_submit(&reader, found.file));
        EXPECT_EQ(numbers.back(), i);
    }
    for (std::size_t i = 0; i < numbers.size(); i++) {
        bool whole = false;
        EXPECT_TRUE(frames_done(&reader, numbers[i], true, &whole));
        EXPECT_EQ(whole, bool(want_whole[i])) << names[i];
        EXPECT_FALSE(frames_undecodable(&reader, numbers[i])) << names[i];
        if (whole) {
            EXPECT_EQ(average_count(layouts[i]), 1);
        }
    }
    frames_stop(&reader);
    average_finish();
    bytes want = expected_mean(w, h, colours, false);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), bytes(want.begin() + TGA_HEADER_SIZE, want.end()));

    bands_stop();
    buffers_release();
    canvas_tgah = tga_header{};
    EXPECT_EQ(chdir(here), 0);
    std::free(here);
}

} // namespace
