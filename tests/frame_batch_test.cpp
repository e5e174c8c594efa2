// The batch of run-length and PNG frames, in this process: it reads the
// frames that the frame run checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/env_var.h"
#include "fixture/png_bytes.h"
#include "fixture/run_binary.h"
#include "fixture/tga_kinds.h"
#include "platform/band_workers.h"
#include "platform/dir_search.h"
#include "quilmar/buffers.h"
#include "frames/frame_reader.h"
#include "png/png_frame.h"
#include "quilmar/image_load.h"
#include "sums/average.h"

namespace {

// A frame of `type` (2 or 10) of w x h canvas-order pixels that vary with `seed`.
tga_kind_fields kind_frame(unsigned w, unsigned h, std::uint8_t type, unsigned seed)
{
    tga_kind_fields k;
    k.width = w;
    k.height = h;
    k.type = type;
    for (unsigned i = 0; i < w * h; i++)
        for (std::uint8_t c : {std::uint8_t(i + seed), std::uint8_t(7 * i + 3 * seed), std::uint8_t(200 - i), std::uint8_t(255)})
            k.pixels.push_back(c);
    return k;
}

// The frames of `dir` listed as the program lists them, a w x h canvas with
// the buffers main allocates under -any (and -png with `png`), the pool and a
// frame reader started on them; all undone at the end.
struct reader_run {
    char* here;
    frame_list names;
    canvas_scope size;
    static frame_reader reader; // a run's reader is static for its size alone, as in the program

    reader_run(const scratch_dir& dir, unsigned w, unsigned h, bool png = false,
               const frame_rows& into = into_average)
        : size(w, h)
    {
        here = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        int error = 0;
        EXPECT_EQ(frame_files("quilmar.tga", 1ull << 30, &names, &error, file_identity{}, png_listing{png, nullptr}),
                  FRAMES_LISTED);
        testing::internal::CaptureStdout();
        EXPECT_EQ(buffers_allocate(1ull << 30, TGA_READ_ANY, false, png), 1);
        testing::internal::GetCapturedStdout();
        bands_start(buffers_threads());
        frames_start(&reader, {{image, canvas}, buffers_batch()}, into);
    }
    ~reader_run()
    {
        bands_stop();
        buffers_release();
        EXPECT_EQ(chdir(here), 0);
        std::free(here);
    }
    // Checks and submits every frame listed, in order, keeping their layouts.
    void submit_all(std::vector<tga_layout>* layouts)
    {
        static image_found found;
        for (std::size_t i = 0; i < names.size(); i++) {
            ASSERT_EQ(imageLoad(names[i], TGA_READ_ANY, &found), IMAGE_ACCEPTED) << names[i];
            layouts->push_back(found.file.layout);
            EXPECT_EQ(frames_submit(&reader, found.file), i);
        }
    }
    // The average of the frames counted, without its header.
    bytes average()
    {
        average_finish();
        return bytes(canvas, canvas + 3 * canvas_pixels());
    }
};
frame_reader reader_run::reader;

bytes mean_pixels(unsigned w, unsigned h, const std::vector<bytes>& colours)
{
    bytes want = expected_mean(w, h, colours, false);
    return bytes(want.begin() + TGA_HEADER_SIZE, want.end());
}

// A run-length frame that imageLoad has checked is averaged as it was then,
// even when another file takes its name before the batch reads it: the batch
// is handed the file itself, not its name, so the frame is one file with one
// outcome.
TEST(FrameBatch, TheBatchReadsTheFileThatWasCheckedWhateverBecomesOfItsName)
{
    const unsigned w = 9, h = 4;
    scratch_dir dir;
    tga_kind_fields checked = kind_frame(w, h, 10, 0);
    write_file(dir.file("f0.tga"), tga_kind_file(checked));
    write_file(dir.file("other"), tga_file(frame(w, h, varied_pixels(w, h, 3))));

    reader_run run(dir, w, h);
    static image_found found;
    ASSERT_EQ(imageLoad(run.names[0], TGA_READ_ANY, &found), IMAGE_ACCEPTED);
    EXPECT_TRUE(found.file.layout.run_length);
    ASSERT_EQ(std::rename("other", "f0.tga"), 0);
    const tga_layout layout = found.file.layout;
    const unsigned number = frames_submit(&run.reader, found.file);
    bool whole = false;
    EXPECT_TRUE(frames_done(&run.reader, number, true, &whole));
    EXPECT_TRUE(whole);
    frames_stop(&run.reader);
    EXPECT_EQ(average_count(layout), 1);
    EXPECT_EQ(run.average(), mean_pixels(w, h, {stored_colours(checked)}));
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
        tga_kind_fields k = kind_frame(w, h, kinds[f] == 'p' ? 2 : 10, f);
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

    // Two bands on the calling thread and one more: a batch takes two frames.
    env_var threads("QUILMAR_THREADS", "2");
    reader_run run(dir, w, h);
    ASSERT_EQ(buffers_threads(), 2);
    static image_found found;
    std::vector<unsigned> numbers;
    std::vector<tga_layout> layouts;
    for (std::size_t i = 0; i < run.names.size(); i++) {
        ASSERT_EQ(imageLoad(run.names[i], TGA_READ_ANY, &found), IMAGE_ACCEPTED) << run.names[i];
        layouts.push_back(found.file.layout);
        numbers.push_back(frames_submit(&run.reader, found.file));
        EXPECT_EQ(numbers.back(), i);
    }
    for (std::size_t i = 0; i < numbers.size(); i++) {
        bool whole = false;
        EXPECT_TRUE(frames_done(&run.reader, numbers[i], true, &whole));
        EXPECT_EQ(whole, bool(want_whole[i])) << run.names[i];
        EXPECT_FALSE(frames_undecodable(&run.reader, numbers[i])) << run.names[i];
        if (whole) {
            EXPECT_EQ(average_count(layouts[i]), 1);
        }
    }
    frames_stop(&run.reader);
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// An interlaced PNG frame is decoded whole into a slot, and one of 16-bit
// samples takes two of the batch's slots: under -png the batch's slots are
// image and canvas alone, so such a frame runs the batch before it when a
// frame holds one already, and fills it alone. A frame that is not
// interlaced takes no slot, and a batch takes one a thread. Every frame
// keeps its verdict and number; one cut off adds nothing. The 16-bit samples
// are bytes times 257 and every alpha full, so the mean is that of the bytes.
TEST(FrameBatch, PngFramesOfSixteenBitsTakeTwoSlots)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 9, h = 4;
    for (bool interlaced : {true, false}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        scratch_dir dir;
        std::vector<bytes> colours;
        const char* kinds = "rweWe"; // run-length, 16-bit PNG, 8-bit PNG, 16-bit PNG cut off
        for (unsigned f = 0; kinds[f]; f++) {
            tga_kind_fields k = kind_frame(w, h, 10, f);
            bytes file = tga_kind_file(k), rgb8, rgba16;
            const bytes bgra = stored_colours(k); // blue, green, red, alpha of each pixel
            for (std::size_t p = 0; p < std::size_t(w) * h; p++)
                for (int c : {2, 1, 0}) {
                    const std::uint8_t v = bgra[4 * p + std::size_t(c)];
                    rgb8.push_back(v);
                    rgba16.insert(rgba16.end(), {v, v});
                    if (c == 0)
                        rgba16.insert(rgba16.end(), {0xFF, 0xFF});
                }
            if (kinds[f] == 'e')
                file = png_file(w, h, 2, 8, rgb8, {}, {}, interlaced);
            else if (kinds[f] != 'r')
                file = png_file(w, h, 6, 16, rgba16, {}, {}, interlaced);
            if (kinds[f] == 'W')
                file.resize(file.size() - 20);
            else
                colours.push_back(bgra);
            char name[16];
            std::snprintf(name, sizeof name, kinds[f] == 'r' ? "f%u.tga" : "f%u.png", f);
            write_file(dir.file(name), file);
        }
        for (auto [bands, pool] : {std::pair{"2", 2}, {"3", 4}}) {
            SCOPED_TRACE(std::string("QUILMAR_THREADS=") + bands);
            env_var threads("QUILMAR_THREADS", bands);
            reader_run run(dir, w, h, true);
            ASSERT_EQ(buffers_threads(), pool);
            std::vector<tga_layout> layouts;
            ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
            for (std::size_t i = 0; i < layouts.size(); i++) {
                bool whole = false;
                EXPECT_TRUE(frames_done(&run.reader, unsigned(i), true, &whole));
                EXPECT_EQ(whole, kinds[i] != 'W') << run.names[i];
                if (whole) {
                    EXPECT_EQ(average_count(layouts[i]), 1);
                }
            }
            frames_stop(&run.reader);
            EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
        }
    }
}

// A consumer that passes every call on to into_average and records, in
// order, which frame's band was added or taken back; it holds the thread that
// is to add band `held_band` of frame `held_frame` until band `until_band` of
// frame `until_frame` has been added by another, and the thread that is to
// take band `held_band` of frame `until_frame` back until band `until_band`
// of frame `held_frame` was added. Each waits for bands before the one whose
// lock it holds, so neither can wait for the other. A frame is told by the first
// stored byte of its rows, the blue of its first pixel: 30 x (frame + 1).
struct held_consumer {
    struct event {
        int frame, band;
        bool take_back;
    };
    int held_frame, held_band, until_frame, until_band;
    // When not empty: the file of frame until_frame, written over in place
    // once that frame adds band until_band + 1.
    std::string rewritten;
    unsigned height;
    int bands;
    std::atomic<bool> reached{false}, released{false}, held_went_on{false};
    std::mutex lock;
    std::vector<event> events;

    int band_of(unsigned row) const
    {
        for (int band = 0;; band++) {
            unsigned y0, y1;
            band_rows(band, bands, height, &y0, &y1);
            if (row < y1)
                return band;
        }
    }
    static void begin(void*, const tga_layout& l)
    {
        into_average.begin(into_average.context, l);
    }
    static bool rows(void* self, const tga_layout& l, unsigned first, unsigned count, const byte* stored,
                     bool take_back)
    {
        held_consumer& c = *static_cast<held_consumer*>(self);
        const event e = {stored[0] / 30 - 1, c.band_of(first), take_back};
        if (!take_back && !c.rewritten.empty() && e.frame == c.until_frame && e.band == c.until_band + 1) {
            const int fd = open(c.rewritten.c_str(), O_WRONLY | O_TRUNC);
            EXPECT_EQ(write(fd, "\x89PNG", 4), 4);
            close(fd);
        }
        // Bounded only so that a broken batch fails rather than hangs.
        auto wait_for = [](const std::atomic<bool>& flag) {
            for (int i = 0; i < 20000 && !flag; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        if (!take_back && e.frame == c.held_frame && e.band == c.held_band) {
            c.reached = true;
            wait_for(c.released);
        }
        if (take_back && e.frame == c.until_frame && e.band == c.held_band)
            wait_for(c.held_went_on);
        {
            std::lock_guard<std::mutex> hold(c.lock);
            c.events.push_back(e);
        }
        const bool kept = into_average.rows(into_average.context, l, first, count, stored, take_back);
        if (!take_back && e.frame == c.until_frame && e.band == c.until_band)
            c.released = true;
        if (!take_back && e.frame == c.held_frame && e.band == c.until_band)
            c.held_went_on = true;
        return kept;
    }
    static void band_done(void*, int band, int band_count)
    {
        into_average.band_done(into_average.context, band, band_count);
    }
    // Where in `events` band `band` of `frame` was added (or taken back); -1: never.
    int at(int frame, int band, bool take_back) const
    {
        for (std::size_t i = 0; i < events.size(); i++)
            if (events[i].frame == frame && events[i].band == band && events[i].take_back == take_back)
                return int(i);
        return -1;
    }
};

// PNG frames are decoded band by band, one a thread, and each band handed
// over under a lock of its own: a thread held while it adds its frame's last
// band holds up none of the others, which add their bands meanwhile, and the
// average is exact. A frame found cut off after its bands were added has
// them taken back, while other frames' bands go in, and adds nothing.
TEST(FrameBatch, PngFramesGoOnBandByBandWhileOneThreadIsHeld)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 600, h = 60, frames = 4;
    struct held_case {
        const char* what;
        int damaged;    // -1: none; else cut off before its IEND: every row is there
        bool rewritten; // and written over while it is read: its rows cannot be taken back
    };
    for (const held_case& c : {held_case{"every frame whole", -1, false},
                               held_case{"the frame that goes on cut off", 1, false},
                               held_case{"the frame cut off written over while it is read", 1, true}}) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::vector<bytes> colours;
        // The held frame is of one colour and decodes fast, the others are
        // grain: it comes to its last band while they are still at their first.
        std::uint32_t grain = 12345;
        for (unsigned f = 0; f < frames; f++) {
            bytes rgb, bgra;
            for (unsigned y = 0; y < h; y++)
                for (unsigned x = 0; x < w; x++) {
                    grain = grain * 1103515245u + 12345u;
                    const std::uint8_t noise = f == 0 ? 0 : std::uint8_t(grain >> 16);
                    const std::uint8_t blue = x == 0 ? std::uint8_t(30 * (f + 1)) : std::uint8_t(30 + noise);
                    const std::uint8_t red = std::uint8_t(100 + (noise >> 1)), green = std::uint8_t(50 + (noise >> 2));
                    rgb.insert(rgb.end(), {red, green, blue});
                    bgra.insert(bgra.end(), {blue, green, red, 255});
                }
            bytes file = png_file(w, h, 2, 8, rgb);
            if (int(f) == c.damaged)
                file.resize(file.size() - 12);
            else
                colours.push_back(bgra);
            char name[16];
            std::snprintf(name, sizeof name, "f%u.png", f);
            write_file(dir.file(name), file);
        }
        // Three bands and four threads: the four frames are one batch, one a thread.
        env_var threads("QUILMAR_THREADS", "3");
        static held_consumer held;
        held.held_frame = 0;
        held.held_band = 2;
        held.until_frame = 1;
        held.until_band = 1;
        held.height = h;
        held.bands = 3;
        held.reached = held.released = held.held_went_on = false;
        held.events.clear();
        held.rewritten = c.rewritten ? dir.file("f1.png") : "";
        reader_run run(dir, w, h, true,
                       frame_rows{held_consumer::begin, held_consumer::rows, held_consumer::band_done, &held});
        ASSERT_EQ(buffers_threads(), 4);
        std::vector<tga_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
        for (std::size_t i = 0; i < layouts.size(); i++) {
            bool whole = false;
            EXPECT_TRUE(frames_done(&run.reader, unsigned(i), true, &whole));
            EXPECT_EQ(whole, int(i) != c.damaged) << run.names[i];
            if (whole) {
                EXPECT_EQ(average_count(layouts[i]), 1);
            }
        }
        frames_stop(&run.reader);
        EXPECT_EQ(frames_changed(&run.reader), c.rewritten);
        EXPECT_TRUE(held.reached);
        if (c.rewritten)
            continue; // the sums are not exact, and the run says so
        // Frame 1 added its band 1 while frame 0 was held at its band 2.
        EXPECT_LT(held.at(1, 1, false), held.at(0, 2, false));
        EXPECT_GE(held.at(1, 1, false), 0);
        for (int band = 0; band < 3; band++) {
            SCOPED_TRACE("band " + std::to_string(band));
            const int back = held.at(1, band, true);
            if (c.damaged < 0) {
                EXPECT_EQ(back, -1);
                continue;
            }
            // Taken back once, after it was added.
            EXPECT_GT(back, held.at(1, band, false));
            int times = 0;
            for (const held_consumer::event& e : held.events)
                times += e.frame == 1 && e.band == band && e.take_back;
            EXPECT_EQ(times, 1);
        }
        if (c.damaged >= 0) {
            // Whichever of the two came first, the held frame added a band
            // after the frame cut off added its first and before that frame
            // took its last back.
            bool between = false;
            for (int i = held.at(1, 0, false) + 1; i < held.at(1, 2, true); i++)
                between = between || (held.events[std::size_t(i)].frame == 0 && !held.events[std::size_t(i)].take_back);
            EXPECT_TRUE(between);
        }
        EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
    }
}

} // namespace
