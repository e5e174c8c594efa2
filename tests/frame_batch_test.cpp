// The batch of run-length and PNG frames, in this process: it reads the
// frames that the frame run checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/env_var.h"
#include "fixture/fake_watch.h"
#include "fixture/png_bytes.h"
#include "fixture/reader_harness.h"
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
    reader_harness harness;
    frame_reader* reader;

    reader_run(const scratch_dir& dir, unsigned w, unsigned h, bool png = false,
               const frame_rows& into = into_average, const file_watch* watch = &SYSTEM_FILE_WATCH)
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
        harness.start({{image, canvas}, buffers_batch(), false, watch}, into);
        reader = harness.reader;
    }
    ~reader_run()
    {
        bands_stop();
        buffers_release();
        EXPECT_EQ(chdir(here), 0);
        std::free(here);
    }
    // Checks and submits every frame listed, in order, keeping their layouts.
    void submit_all(std::vector<frame_layout>* layouts)
    {
        for (std::size_t i = 0; i < names.size(); i++) {
            ASSERT_EQ(harness.submit(names[i], TGA_READ_ANY), IMAGE_ACCEPTED) << names[i];
            layouts->push_back(harness.layouts.back());
            EXPECT_EQ(harness.numbers.back(), i);
        }
    }
    // submit_all, then expects every frame whole, counts it as the frame run
    // does, and stops the reader.
    void submit_whole(std::vector<frame_layout>* layouts)
    {
        ASSERT_NO_FATAL_FAILURE(submit_all(layouts));
        for (std::size_t i = 0; i < layouts->size(); i++) {
            bool whole = false;
            EXPECT_TRUE(frames_done(reader, unsigned(i), true, &whole));
            EXPECT_TRUE(whole) << names[i];
            EXPECT_EQ(average_count((*layouts)[i]), 1);
        }
        frames_stop(reader);
    }
    // submit_all, then expects every frame whole but frame `damaged` (-1:
    // none), and counts the whole ones as the frame run does.
    void submit_counting(std::vector<frame_layout>* layouts, int damaged)
    {
        ASSERT_NO_FATAL_FAILURE(submit_all(layouts));
        for (std::size_t i = 0; i < layouts->size(); i++) {
            bool whole = false;
            EXPECT_TRUE(frames_done(reader, unsigned(i), true, &whole));
            EXPECT_EQ(whole, int(i) != damaged) << names[i];
            if (whole) {
                EXPECT_EQ(average_count((*layouts)[i]), 1);
            }
        }
    }
    // The average of the frames counted, without its header.
    bytes average()
    {
        average_finish();
        return bytes(canvas, canvas + 3 * canvas_pixels());
    }
};

bytes mean_pixels(unsigned w, unsigned h, const std::vector<bytes>& colours)
{
    bytes want = expected_mean(w, h, colours, false);
    return bytes(want.begin() + TGA_HEADER_SIZE, want.end());
}

// A run-length frame that imageLoad has checked is averaged as it was then,
// even when its name leads to another file before the batch reads it: the
// batch is handed the file itself, not its name, so the frame is one file
// with one outcome. (The name is a link moved to the other file: a file
// unlinked has its change time moved, and would count as changed.)
TEST(FrameBatch, TheBatchReadsTheFileThatWasCheckedWhateverBecomesOfItsName)
{
    const unsigned w = 9, h = 4;
    scratch_dir dir;
    tga_kind_fields checked = kind_frame(w, h, 10, 0);
    write_file(dir.file("checked"), tga_kind_file(checked));
    write_file(dir.file("other"), tga_file(frame(w, h, varied_pixels(w, h, 3))));
    ASSERT_EQ(symlink("checked", dir.file("f0.tga").c_str()), 0);
    ASSERT_EQ(symlink("other", dir.file("to-other").c_str()), 0);

    reader_run run(dir, w, h);
    static image_found found;
    ASSERT_EQ(imageLoad(run.names[0], TGA_READ_ANY, &found), IMAGE_ACCEPTED);
    EXPECT_TRUE(found.file.layout.run_length);
    ASSERT_EQ(std::rename("to-other", "f0.tga"), 0);
    const frame_layout layout = found.file.layout;
    const unsigned number = frames_submit(run.reader, found.file);
    bool whole = false;
    EXPECT_TRUE(frames_done(run.reader, number, true, &whole));
    EXPECT_TRUE(whole);
    frames_stop(run.reader);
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
    std::vector<frame_layout> layouts;
    for (std::size_t i = 0; i < run.names.size(); i++) {
        ASSERT_EQ(imageLoad(run.names[i], TGA_READ_ANY, &found), IMAGE_ACCEPTED) << run.names[i];
        layouts.push_back(found.file.layout);
        numbers.push_back(frames_submit(run.reader, found.file));
        EXPECT_EQ(numbers.back(), i);
    }
    for (std::size_t i = 0; i < numbers.size(); i++) {
        bool whole = false;
        EXPECT_TRUE(frames_done(run.reader, numbers[i], true, &whole));
        EXPECT_EQ(whole, bool(want_whole[i])) << run.names[i];
        EXPECT_FALSE(frames_undecodable(run.reader, numbers[i])) << run.names[i];
        if (whole) {
            EXPECT_EQ(average_count(layouts[i]), 1);
        }
    }
    frames_stop(run.reader);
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
            std::vector<frame_layout> layouts;
            ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
            for (std::size_t i = 0; i < layouts.size(); i++) {
                bool whole = false;
                EXPECT_TRUE(frames_done(run.reader, unsigned(i), true, &whole));
                EXPECT_EQ(whole, kinds[i] != 'W') << run.names[i];
                if (whole) {
                    EXPECT_EQ(average_count(layouts[i]), 1);
                }
            }
            frames_stop(run.reader);
            EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
        }
    }
}

// A consumer that passes every call on to into_average and records, in
// order, which frame's band was added or taken back; it holds the thread that
// is to add band `held_band` of frame `held_frame` until band `until_band` of
// frame `until_frame` has been added by another, and the thread that is to
// take band `held_band` of frame `until_frame` back until band `until_band`
// of frame `held_frame` was added. With `paced`, the thread of `held_frame`
// also adds band `until_band` only once `until_frame` has added band
// `until_band - 1`, so that `held_frame` adds a band between two of
// `until_frame`'s whatever the schedule. Each waits for bands before the one
// whose lock it holds, of a frame that takes its bands in order, so none can
// wait for another. A frame is told by the first stored byte of its rows, the
// blue of its first pixel: 30 x (frame + 1).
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
    bool paced = false;
    std::atomic<bool> reached{false}, released{false}, held_went_on{false}, until_went_on{false};
    std::mutex lock;
    std::vector<event> events;

    // Holds frame held_f at band held_b until frame until_f added until_b,
    // on a canvas `h` rows high in `band_count` bands, nothing recorded yet.
    void reset(int held_f, int held_b, int until_f, int until_b, unsigned h, int band_count, std::string file = "",
               bool pace = false)
    {
        paced = pace;
        until_went_on = false;
        held_frame = held_f;
        held_band = held_b;
        until_frame = until_f;
        until_band = until_b;
        height = h;
        bands = band_count;
        reached = released = held_went_on = false;
        events.clear();
        rewritten = std::move(file);
    }
    int band_of(unsigned row) const
    {
        for (int band = 0;; band++) {
            unsigned y0, y1;
            band_rows(band, bands, height, &y0, &y1);
            if (row < y1)
                return band;
        }
    }
    static void begin(void*, const frame_layout& l)
    {
        into_average.begin(into_average.context, l);
    }
    static bool rows(void* self, const frame_layout& l, unsigned first, unsigned count, const byte* stored,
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
            EXPECT_TRUE(flag) << "held for 20 seconds";
        };
        if (!take_back && c.paced && e.frame == c.held_frame && e.band == c.until_band)
            wait_for(c.until_went_on);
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
        if (!take_back && e.frame == c.until_frame && e.band == c.until_band - 1)
            c.until_went_on = true;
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

// Writes an 8-bit RGB PNG of `rgb` to `path`, w x h, cut off before its IEND
// when `damaged` (every row is there); else adds its pixels, `bgra`, to
// `colours`.
void write_rgb_png(const std::string& path, unsigned w, unsigned h, const bytes& rgb, const bytes& bgra, bool damaged,
                   std::vector<bytes>* colours)
{
    bytes file = png_file(w, h, 2, 8, rgb);
    if (damaged)
        file.resize(file.size() - 12);
    else
        colours->push_back(bgra);
    write_file(path, file);
}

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
        // The held frame is of one colour, the others are grain; the order
        // of the bands checked below is made by held_consumer's waits alone.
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
            char name[16];
            std::snprintf(name, sizeof name, "f%u.png", f);
            write_rgb_png(dir.file(name), w, h, rgb, bgra, int(f) == c.damaged, &colours);
        }
        // Three bands and four threads: the four frames are one batch, one a thread.
        env_var threads("QUILMAR_THREADS", "3");
        static held_consumer held;
        held.reset(0, 2, 1, 1, h, 3, c.rewritten ? dir.file("f1.png") : "", true);
        reader_run run(dir, w, h, true,
                       frame_rows{held_consumer::begin, held_consumer::rows, held_consumer::band_done, &held});
        ASSERT_EQ(buffers_threads(), 4);
        std::vector<frame_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_counting(&layouts, c.damaged));
        frames_stop(run.reader);
        EXPECT_EQ(frames_changed(run.reader), c.rewritten);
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
            // The held frame added a band after the frame cut off added its
            // first and before that frame took its last back.
            bool between = false;
            for (int i = held.at(1, 0, false) + 1; i < held.at(1, 2, true); i++)
                between = between || (held.events[std::size_t(i)].frame == 0 && !held.events[std::size_t(i)].take_back);
            EXPECT_TRUE(between);
        }
        EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
    }
}

// A file_watch that holds the thread checking the file of inode `held` once
// it is read to its end, until the file of inode `last` was checked by
// another: the held thread holds no band then, so that only a thread taking
// the frames left goes on.
namespace hold_at_check {
inline std::atomic<ino_t> held{0}, last{0};
inline std::atomic<bool> reached{false}, released{false}, in_time{false};

inline file_version version(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == last)
        released = true;
    if (fstat(fd, &st) == 0 && st.st_ino == held && !reached.exchange(true)) {
        // Bounded only so that a broken batch fails rather than hangs.
        for (int i = 0; i < 20000 && !released; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        in_time = released.load();
    }
    return file_versionOf(fd);
}

inline const file_watch watch = {fake_watch::take, fake_watch::unbroken, version};
} // namespace hold_at_check

// A batch takes more PNG frames than the pool has threads, and each thread
// takes the next frame as soon as its own is read: a thread held after its
// frame is decoded holds up none of the frames left, the last of them too,
// and a frame cut off among them, decoded on a thread that has read another
// before, takes its bands back from its own rows. The average is exact.
TEST(FrameBatch, PngFramesMoreThanThePoolThreadsAreTakenInTurn)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 600, h = 60, frames = 11, damaged = 7;
    scratch_dir dir;
    std::vector<bytes> colours;
    std::uint32_t grain = 777;
    for (unsigned f = 0; f < frames; f++) {
        bytes rgb, bgra;
        for (unsigned i = 0; i < w * h; i++) {
            grain = grain * 1103515245u + 12345u;
            const std::uint8_t blue = std::uint8_t(grain >> 16), green = std::uint8_t(grain >> 8),
                               red = std::uint8_t(f * 20 + (grain >> 26));
            rgb.insert(rgb.end(), {red, green, blue});
            bgra.insert(bgra.end(), {blue, green, red, 255});
        }
        char name[16];
        std::snprintf(name, sizeof name, "f%02u.png", f);
        write_rgb_png(dir.file(name), w, h, rgb, bgra, f == damaged, &colours);
    }
    hold_at_check::held = fake_watch::inode_of(dir.file("f00.png").c_str());
    hold_at_check::last = fake_watch::inode_of(dir.file("f10.png").c_str());
    hold_at_check::reached = hold_at_check::released = hold_at_check::in_time = false;
    env_var threads("QUILMAR_THREADS", "3");
    reader_run run(dir, w, h, true, into_average, &hold_at_check::watch);
    ASSERT_EQ(buffers_threads(), 4);
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_counting(&layouts, int(damaged)));
    frames_stop(run.reader);
    EXPECT_FALSE(frames_changed(run.reader));
    EXPECT_TRUE(hold_at_check::reached);
    EXPECT_TRUE(hold_at_check::in_time);
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// A run-length frame of `type` and `bits` whose pixels come in runs of equal
// colours, many of one pixel and some of up to 300, across row, band and
// chunk ends, from 60 colours; its identification field is seed + 1 bytes
// long, so that its pixel offset tells it apart from frames of lower seeds.
tga_kind_fields run_frame(unsigned w, unsigned h, std::uint8_t type, std::uint8_t bits, std::uint8_t descriptor,
                          unsigned seed)
{
    tga_kind_fields k;
    k.width = w;
    k.height = h;
    k.type = type;
    k.pixel_size = bits;
    k.descriptor = descriptor;
    k.id.assign(seed + 1, 'i');
    std::uint32_t state = seed * 7919u + 1;
    unsigned left = 0;
    std::uint8_t v = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; i++) {
        if (left == 0) {
            state = state * 1664525u + 1013904223u;
            v = std::uint8_t((state >> 8) % 60);
            left = (state >> 20) % 3 == 0 ? 1 + (state >> 12) % 300 : 1;
        }
        left--;
        k.pixels.insert(k.pixels.end(), {std::uint8_t(4 * v + seed), std::uint8_t(3 * v), std::uint8_t(200 - v), 255});
    }
    return k;
}

// A consumer that passes every call on to into_average and records each call
// of rows: its frame, told by its pixel offset, its stored rows, whether they
// were taken back or kept, and whether they lay in a slot (image or canvas);
// the frames begin was called for, and whether rows came of a kind (with
// alpha or not, 16-bit or not) that begin had not been called for yet.
struct piece_consumer {
    struct call {
        std::uint64_t frame;
        unsigned first, count;
        bool take_back, kept, in_slot;
    };
    std::mutex lock;
    std::vector<call> calls;
    std::vector<frame_layout> begun;
    std::atomic<bool> kind_begun[4];
    std::atomic<bool> before_begin{false};

    static int kind_of(const frame_layout& l) { return (l.alpha ? 1 : 0) + (l.samples16 ? 2 : 0); }
    void clear()
    {
        calls.clear();
        begun.clear();
        for (std::atomic<bool>& k : kind_begun)
            k = false;
        before_begin = false;
    }
    static void begin(void* self, const frame_layout& l)
    {
        piece_consumer& c = *static_cast<piece_consumer*>(self);
        c.begun.push_back(l);
        c.kind_begun[kind_of(l)] = true;
        into_average.begin(into_average.context, l);
    }
    static bool rows(void* self, const frame_layout& l, unsigned first, unsigned count, const byte* stored,
                     bool take_back)
    {
        piece_consumer& c = *static_cast<piece_consumer*>(self);
        if (!c.kind_begun[kind_of(l)])
            c.before_begin = true;
        const bool kept = into_average.rows(into_average.context, l, first, count, stored, take_back);
        auto in = [&](const byte* buffer) { return stored >= buffer && stored < buffer + 4 * canvas_pixels(); };
        std::lock_guard<std::mutex> hold(c.lock);
        c.calls.push_back({l.pixel_offset, first, count, take_back, kept, in(image) || in(canvas)});
        return kept;
    }
    static void band_done(void*, int band, int band_count)
    {
        into_average.band_done(into_average.context, band, band_count);
    }
    frame_rows into() { return {begin, rows, band_done, this}; }
    std::vector<call> of(const frame_layout& l) const
    {
        std::vector<call> mine;
        for (const call& c : calls)
            if (c.frame == l.pixel_offset)
                mine.push_back(c);
        return mine;
    }
};

// The rows a piece of a frame read whole holds: as many as fit a chunk.
unsigned piece_rows(const frame_layout& l)
{
    return l.row_bytes >= FRAME_CHUNK_BYTES ? 1 : unsigned(FRAME_CHUNK_BYTES / l.row_bytes);
}

// Expects `calls`, the calls of a frame laid out as `l` kept whole, to hand
// each of its stored rows over once, in pieces of a chunk's rows at most that
// no slot holds.
void expect_pieces_once(const std::vector<piece_consumer::call>& calls, const frame_layout& l)
{
    std::vector<int> handed(l.height, 0);
    for (const piece_consumer::call& c : calls) {
        EXPECT_FALSE(c.take_back);
        EXPECT_FALSE(c.in_slot);
        EXPECT_LE(c.count, piece_rows(l));
        for (unsigned r = c.first; r < c.first + c.count && r < l.height; r++)
            handed[r]++;
    }
    EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), std::ptrdiff_t(l.height)) << "stored rows handed over once";
}

// Run-length frames whose packets fit the batch's packet buffer are read
// whole and handed over band by band, each band in pieces of a chunk's rows
// expanded from the packets, none in a slot: stored top or bottom row first,
// left to right or right to left, of every pixel size, colour-mapped too.
// Every stored row is handed over once and the average is exact. The bands
// are 80 rows, and 24-bit rows of 1100 pixels take 39 a chunk: three pieces
// a band, which the runs cross.
TEST(FrameBatch, RunLengthFramesReadWholeAreHandedOverInPiecesOfAChunk)
{
    const unsigned w = 1100, h = 240;
    struct kind {
        std::uint8_t type, bits;
    };
    scratch_dir dir;
    std::vector<bytes> colours;
    unsigned seed = 0;
    for (std::uint8_t descriptor : {32, 0, 16, 48})
        for (kind k : {kind{10, 24}, kind{10, 16}, kind{11, 8}, kind{9, 8}}) {
            const tga_kind_fields f = run_frame(w, h, k.type, k.bits, descriptor, seed);
            colours.push_back(stored_colours(f));
            char name[16];
            std::snprintf(name, sizeof name, "f%02u.tga", seed++);
            write_file(dir.file(name), tga_kind_file(f));
        }
    env_var threads("QUILMAR_THREADS", "3");
    static piece_consumer pieces;
    pieces.clear();
    reader_run run(dir, w, h, false, pieces.into());
    ASSERT_EQ(buffers_threads(), 4);
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_whole(&layouts));
    EXPECT_FALSE(pieces.before_begin);
    for (std::size_t i = 0; i < layouts.size(); i++) {
        SCOPED_TRACE(run.names[i]);
        ASSERT_TRUE(layouts[i].run_length);
        expect_pieces_once(pieces.of(layouts[i]), layouts[i]);
    }
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// The stored pixel index of a colour-mapped run-length frame of one raw
// packet a pixel (max_packet 1) at stored row `row`, pixel `x`, set to 255:
// past its map of at most 60 entries.
void set_bad_index(bytes* file, const tga_kind_fields& k, unsigned row, unsigned x)
{
    const std::size_t n = std::size_t(k.width) * k.height, at = std::size_t(row) * k.width + x;
    (*file)[file->size() - 2 * n + 2 * at + 1] = 255;
}

const char* batch_frame_name(char kind, unsigned i)
{
    static char name[16];
    std::snprintf(name, sizeof name, kind == 'p' || kind == 'i' ? "f%u.png" : "f%u.tga", i);
    return name;
}

// Writes frame `k` to `path`, colour-mapped ones a raw packet a pixel: cut 3
// bytes short where `cut`, with an index past its map at stored row `bad_row`
// (pixel 500) where that is not -1; the colours of a frame kept go to
// *colours where it is given.
void write_fated(const std::string& path, tga_kind_fields k, bool cut, int bad_row, std::vector<bytes>* colours)
{
    if (k.type == 9)
        k.max_packet = 1;
    bytes file = tga_kind_file(k);
    if (cut)
        file.resize(file.size() - 3);
    if (bad_row >= 0)
        set_bad_index(&file, k, unsigned(bad_row), 500);
    if (colours)
        colours->push_back(stored_colours(k));
    write_file(path, file);
}

// Expects the calls of a frame refused once, in the piece that holds stored
// row `bad_row`, to take back exactly the pieces it added; returns them,
// sorted.
std::vector<std::pair<unsigned, unsigned>> expect_taken_back(const std::vector<piece_consumer::call>& calls,
                                                             unsigned bad_row)
{
    std::vector<std::pair<unsigned, unsigned>> added, taken_back;
    int refused = 0;
    for (const piece_consumer::call& c : calls) {
        if (!c.kept) {
            refused++;
            EXPECT_FALSE(c.take_back);
            EXPECT_TRUE(c.first <= bad_row && bad_row < c.first + c.count);
        } else {
            (c.take_back ? taken_back : added).push_back({c.first, c.count});
        }
    }
    EXPECT_EQ(refused, 1);
    std::sort(added.begin(), added.end());
    std::sort(taken_back.begin(), taken_back.end());
    EXPECT_EQ(added, taken_back);
    return taken_back;
}

// A frame read whole whose packets end early hands nothing over, in the
// second batch (four frames a batch) too, where its kind was begun, and one
// of a kind nothing else is of has begin called for nothing: its sums are
// never faulted in. A colour-mapped frame refused in the second piece of a band,
// stored top or bottom row first, takes back exactly what it added: the
// piece before it in that band and the other bands it added, each piece once.
// The bands are 200 rows, stored rows 200 to 399 the middle one, and 8-bit
// rows of 1100 pixels take 119 a chunk.
TEST(FrameBatch, FramesReadWholeThatAreShortOrRefusedKeepNothing)
{
    const unsigned w = 1100, h = 600, bad_row = 350;
    struct frame_case {
        std::uint8_t type, bits, descriptor;
        enum { WHOLE, SHORT, REFUSED } fate;
    };
    const frame_case cases[] = {
        {10, 24, 32, frame_case::WHOLE}, {9, 8, 32, frame_case::REFUSED}, {10, 32, 32, frame_case::SHORT},
        {9, 8, 0, frame_case::REFUSED},  {10, 24, 0, frame_case::SHORT},   {10, 24, 0, frame_case::WHOLE},
    };
    scratch_dir dir;
    std::vector<bytes> colours;
    for (unsigned i = 0; i < std::size(cases); i++) {
        const frame_case& c = cases[i];
        write_fated(dir.file(batch_frame_name('r', i)), run_frame(w, h, c.type, c.bits, c.descriptor, i), c.fate == frame_case::SHORT,
                    c.fate == frame_case::REFUSED ? int(bad_row) : -1, c.fate == frame_case::WHOLE ? &colours : nullptr);
    }
    env_var threads("QUILMAR_THREADS", "3");
    static piece_consumer pieces;
    pieces.clear();
    reader_run run(dir, w, h, false, pieces.into());
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
    for (std::size_t i = 0; i < layouts.size(); i++) {
        bool whole = false;
        EXPECT_TRUE(frames_done(run.reader, unsigned(i), true, &whole));
        EXPECT_EQ(whole, cases[i].fate == frame_case::WHOLE) << run.names[i];
        EXPECT_EQ(frames_undecodable(run.reader, unsigned(i)), cases[i].fate == frame_case::REFUSED) << run.names[i];
        if (whole) {
            EXPECT_EQ(average_count(layouts[i]), 1);
        }
    }
    frames_stop(run.reader);
    EXPECT_FALSE(pieces.before_begin);
    for (const frame_layout& l : pieces.begun)
        EXPECT_FALSE(l.alpha) << "begin called for the frame with alpha that was cut short";
    for (std::size_t i = 0; i < layouts.size(); i++) {
        SCOPED_TRACE(run.names[i]);
        const std::vector<piece_consumer::call> calls = pieces.of(layouts[i]);
        if (cases[i].fate == frame_case::SHORT) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        if (cases[i].fate == frame_case::WHOLE)
            continue;
        const std::vector<std::pair<unsigned, unsigned>> taken_back = expect_taken_back(calls, bad_row);
        // The piece of the middle band before the bad row went back too.
        EXPECT_NE(std::find(taken_back.begin(), taken_back.end(), std::pair{200u, 119u}), taken_back.end());
    }
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// One batch under -png holds run-length frames read whole, PNG frames
// decoded band by band and frames in slots: interlaced PNG frames and
// run-length frames followed by more bytes than the packet buffer holds (one
// slot's bytes under -png, at least a chunk a thread: 512 KiB here). Those
// run-length frames are expanded into a slot as before, the others into no
// slot; every frame is whole and the average exact.
TEST(FrameBatch, ABatchMixesFramesReadWholeDecodedBandByBandAndInSlots)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 300, h = 60;
    const char* kinds = "rpRirRp"; // read whole, PNG, run-length past the buffer, interlaced PNG
    scratch_dir dir;
    std::vector<bytes> colours;
    std::vector<bool> in_slot;
    for (unsigned f = 0; kinds[f]; f++) {
        const tga_kind_fields k = run_frame(w, h, 10, 24, f % 2 ? 0 : 48, f);
        const bytes bgra = stored_colours(k);
        bytes file = tga_kind_file(k), rgb;
        for (std::size_t p = 0; p < std::size_t(w) * h; p++)
            for (int c : {2, 1, 0})
                rgb.push_back(bgra[4 * p + std::size_t(c)]);
        const bool png = kinds[f] == 'p' || kinds[f] == 'i';
        if (png)
            file = png_file(w, h, 2, 8, rgb, {}, {}, kinds[f] == 'i');
        if (kinds[f] == 'R')
            file.resize(file.size() + 600 * 1024);
        in_slot.push_back(kinds[f] == 'R' || kinds[f] == 'i');
        colours.push_back(bgra);
        char name[16];
        std::snprintf(name, sizeof name, png ? "f%u.png" : "f%u.tga", f);
        write_file(dir.file(name), file);
    }
    env_var threads("QUILMAR_THREADS", "3");
    static piece_consumer pieces;
    pieces.clear();
    reader_run run(dir, w, h, true, pieces.into());
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_whole(&layouts));
    EXPECT_FALSE(pieces.before_begin);
    for (std::size_t i = 0; i < layouts.size(); i++) {
        SCOPED_TRACE(run.names[i]);
        if (layouts[i].png)
            continue; // their pixel offsets do not tell them apart
        const std::vector<piece_consumer::call> calls = pieces.of(layouts[i]);
        EXPECT_FALSE(calls.empty());
        for (const piece_consumer::call& c : calls)
            EXPECT_EQ(c.in_slot, in_slot[i]);
    }
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// run_frame's frame with a colour drawn for every pixel (of 60 where the
// frame is colour-mapped, else of 60 x 256): mostly raw packets, as a noisy render stores them, so its pixel data are more than its
// share of the packet buffer where a frame buffer of 4 bytes a pixel, shared
// by the pool's threads, gives each less than a stored pixel's bytes. Column
// 0 of every row is of colour 30 x (`seed` + 1) where `marked`.
tga_kind_fields noisy_frame(unsigned w, unsigned h, std::uint8_t type, std::uint8_t bits, std::uint8_t descriptor,
                            unsigned seed, bool marked = false)
{
    tga_kind_fields k = run_frame(w, h, type, bits, descriptor, seed);
    std::uint32_t state = seed * 104729u + 7;
    for (std::size_t i = 0; i < std::size_t(w) * h; i++) {
        state = state * 1664525u + 1013904223u;
        const std::uint8_t v = std::uint8_t((state >> 8) % 60);
        const std::uint8_t green = type == 9 ? std::uint8_t(3 * v) : std::uint8_t(state >> 24);
        const std::uint8_t pixel[4] = {std::uint8_t(4 * v + seed), green, std::uint8_t(200 - v), 255};
        std::copy(pixel, pixel + 4, k.pixels.begin() + std::ptrdiff_t(4 * i));
        if (marked && i % w == 0)
            k.pixels[4 * i] = std::uint8_t(30 * (seed + 1));
    }
    return k;
}

// run_frame's 24-bit frame, top row first, with column 0 of every row of
// colour 30 x (`seed` + 1).
tga_kind_fields marked_frame(unsigned w, unsigned h, unsigned seed)
{
    tga_kind_fields k = run_frame(w, h, 10, 24, 32, seed);
    for (unsigned y = 0; y < h; y++)
        k.pixels[4 * std::size_t(y) * w] = std::uint8_t(30 * (seed + 1));
    return k;
}

// Run-length frames read whole, and noisy ones read from their files, go on
// band by band while one thread is held in the middle of its frame: the second batch's first frame, handed over
// while the batch is read since its kind was begun by the first batch, is
// held in its band 2 until the next frame has added its band 1. Every frame's
// column 0 is of its own colour, which held_consumer tells them by.
TEST(FrameBatch, FramesReadWholeGoOnWhileOneThreadIsHeldMidFrame)
{
    const unsigned w = 1100, h = 240, frames = 8;
    for (bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "noisy, read from their files" : "read whole");
        scratch_dir dir;
        std::vector<bytes> colours;
        for (unsigned f = 0; f < frames; f++) {
            const tga_kind_fields k = noisy ? noisy_frame(w, h, 10, 24, 32, f, true) : marked_frame(w, h, f);
            colours.push_back(stored_colours(k));
            write_file(dir.file(batch_frame_name('r', f)), tga_kind_file(k));
        }
        // Three bands and four threads: two batches of four frames.
        env_var threads("QUILMAR_THREADS", "3");
        static held_consumer held;
        held.reset(4, 2, 5, 1, h, 3);
        reader_run run(dir, w, h, false,
                       frame_rows{held_consumer::begin, held_consumer::rows, held_consumer::band_done, &held});
        ASSERT_EQ(buffers_threads(), 4);
        std::vector<frame_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_whole(&layouts));
        EXPECT_TRUE(held.reached);
        EXPECT_TRUE(held.released);
        // Frame 5 added its band 1 while frame 4 was held in its band 2, which
        // it had come to after other bands of its own.
        EXPECT_GE(held.at(5, 1, false), 0);
        EXPECT_LT(held.at(5, 1, false), held.at(4, 2, false));
        EXPECT_GE(held.at(4, 0, false), 0);
        EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
    }
}

} // namespace

namespace {

// A frame of the batch of kind `kind`: 'r' run-length read whole, 'R'
// run-length past the packet buffer (into a slot), 'i' interlaced PNG (into
// slots), 'p' PNG decoded band by band; its colours in *colours.
bytes batch_frame_file(unsigned w, unsigned h, char kind, unsigned seed, bytes* colours)
{
    const tga_kind_fields k = run_frame(w, h, 10, 24, seed % 2 ? 0 : 48, seed);
    *colours = stored_colours(k);
    bytes file = tga_kind_file(k), rgb;
    for (std::size_t p = 0; p < std::size_t(w) * h; p++)
        for (int c : {2, 1, 0})
            rgb.push_back((*colours)[4 * p + std::size_t(c)]);
    if (kind == 'p' || kind == 'i')
        file = png_file(w, h, 2, 8, rgb, {}, {}, kind == 'i');
    if (kind == 'R')
        file.resize(file.size() + 600 * 1024);
    return file;
}

// The middle of three frames of one kind of the batch, found written to once
// read to its end (its version moved), is given up as changed before any of
// its rows is handed over, when it was read whole or into slots; decoded band
// by band, its bands were handed over already and cannot be taken back from
// the file: the run may make no result.
TEST(FrameBatch, AFrameOfTheBatchWhoseFileChangedWhileReadIsGivenUp)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 300, h = 60;
    for (char kind : {'r', 'R', 'i', 'p'}) {
        SCOPED_TRACE(std::string("kind ") + kind);
        scratch_dir dir;
        std::vector<bytes> colours(3);
        for (unsigned i = 0; i < 3; i++)
            write_file(dir.file(batch_frame_name(kind, i)), batch_frame_file(w, h, kind, i, &colours[i]));
        fake_watch::reset();
        fake_watch::moved = fake_watch::inode_of(dir.file(batch_frame_name(kind, 1)).c_str());
        env_var threads("QUILMAR_THREADS", "3");
        reader_run run(dir, w, h, true, into_average, &fake_watch::watch);
        std::vector<frame_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
        for (unsigned i = 0; i < 3; i++) {
            bool whole = false;
            EXPECT_TRUE(frames_done(run.reader, i, true, &whole));
            EXPECT_EQ(whole, i != 1) << run.names[i];
            EXPECT_EQ(frames_verdictOf(run.reader, i), i == 1 ? VERDICT_CHANGED : VERDICT_WHOLE) << run.names[i];
            if (whole) {
                EXPECT_EQ(average_count(layouts[i]), 1);
            }
        }
        frames_stop(run.reader);
        EXPECT_EQ(frames_changed(run.reader), kind == 'p');
        if (kind != 'p') {
            EXPECT_EQ(run.average(), mean_pixels(w, h, {colours[0], colours[2]}));
        }
        fake_watch::reset();
    }
}

// Rewrites the PNG frame f1.png with its own bytes once its first rows have
// been handed over: its bytes decode as they did, but it is another version.
struct png_rewriter {
    std::string path;
    bytes file;
    std::atomic<bool> done{false};
    static png_rewriter* self;
    static void begin(void* c, const frame_layout& l)
    {
        into_average.begin(c, l);
    }
    static bool rows(void* c, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool back)
    {
        if (l.png && !back && !self->done.exchange(true)) {
            const int fd = open(self->path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, self->file.data(), self->file.size(), 0), ssize_t(self->file.size()));
            close(fd);
        }
        return into_average.rows(c, l, first, count, stored, back);
    }
    static void band_done(void* c, int band, int bands)
    {
        if (into_average.band_done)
            into_average.band_done(c, band, bands);
    }
};
png_rewriter* png_rewriter::self;

// A PNG frame decoded band by band and rewritten in place meanwhile, its
// bytes as valid as before, is compared with its version after the decode:
// the run may make no result, its bands being added already.
TEST(FrameBatch, APngFrameRewrittenInPlaceWhileDecodedIsFoundChanged)
{
    if (!png_supported())
        GTEST_SKIP() << "built without libspng";
    const unsigned w = 300, h = 60;
    scratch_dir dir;
    bytes colours;
    write_file(dir.file("f0.tga"), batch_frame_file(w, h, 'r', 0, &colours));
    static png_rewriter rewriter;
    png_rewriter::self = &rewriter;
    rewriter.path = dir.file("f1.png");
    rewriter.file = batch_frame_file(w, h, 'p', 1, &colours);
    write_file(rewriter.path, rewriter.file);
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, rewriter.path.c_str(), times, 0), 0);
    env_var threads("QUILMAR_THREADS", "3");
    reader_run run(dir, w, h, true, {png_rewriter::begin, png_rewriter::rows, png_rewriter::band_done,
                                     into_average.context});
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
    bool whole = true;
    EXPECT_TRUE(frames_done(run.reader, 1, true, &whole));
    frames_stop(run.reader);
    EXPECT_TRUE(rewriter.done);
    EXPECT_FALSE(whole);
    EXPECT_EQ(frames_verdictOf(run.reader, 1), VERDICT_CHANGED);
    EXPECT_TRUE(frames_changed(run.reader));
}

} // namespace

namespace {


// The share of the packet buffer each pool thread's frame has in a run of
// `threads` on a w x h canvas under -any: two frame buffers' bytes over the
// threads.
std::uint64_t packet_share(unsigned w, unsigned h, int threads)
{
    return 8ull * w * h / unsigned(threads);
}

// Noisy run-length frames, whose pixel data are more than their share of the
// packet buffer, are read from their files band by band, as many at once as
// there are pool threads, beside a noise-free frame read whole: each stored
// row is handed over once, in pieces of a chunk's rows that no slot holds,
// and the average is exact. Stored top or bottom row first, left to right or
// right to left, of 8 to 32 bits, colour-mapped too; two bands (the bands'
// packets longer than the 256 KiB the window reads at a time, 128-pixel raw
// packets cut by its end), three or seven.
TEST(FrameBatch, NoisyRunLengthFramesAreReadFromTheirFilesBandByBand)
{
    const unsigned w = 1100, h = 240;
    struct file_case {
        const char* threads;
        std::uint8_t type, bits, descriptor;
    };
    const file_case cases[] = {
        {"2", 10, 32, 32}, {"2", 10, 32, 0},  {"3", 10, 24, 16}, {"3", 10, 24, 48},
        {"7", 11, 8, 0},   {"7", 9, 8, 32},   {"7", 10, 16, 16}, {"7", 10, 24, 0},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(std::string("threads ") + c.threads + " type " + std::to_string(c.type) + " bits "
                     + std::to_string(c.bits) + " descriptor " + std::to_string(c.descriptor));
        scratch_dir dir;
        std::vector<bytes> colours;
        std::vector<std::uint64_t> sizes;
        for (unsigned i = 0; i < 4; i++) {
            const tga_kind_fields k = i == 2 ? run_frame(w, h, 10, 24, c.descriptor, i)
                                             : noisy_frame(w, h, c.type, c.bits, c.descriptor, i);
            colours.push_back(stored_colours(k));
            const bytes file = tga_kind_file(k);
            sizes.push_back(file.size());
            write_file(dir.file(batch_frame_name('r', i)), file);
        }
        env_var threads("QUILMAR_THREADS", c.threads);
        static piece_consumer pieces;
        pieces.clear();
        reader_run run(dir, w, h, false, pieces.into());
        std::vector<frame_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_whole(&layouts));
        EXPECT_FALSE(pieces.before_begin);
        for (std::size_t i = 0; i < layouts.size(); i++) {
            SCOPED_TRACE(run.names[i]);
            EXPECT_EQ(sizes[i] - layouts[i].pixel_offset > packet_share(w, h, buffers_threads()), i != 2);
            expect_pieces_once(pieces.of(layouts[i]), layouts[i]);
        }
        EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
    }
}

// A noisy frame read from its file whose packets end early hands nothing
// over; a colour-mapped one refused in a band, stored top or bottom row
// first, takes back exactly what it added, read again from the file; one
// found written to once its bands are marked (its version moved) is given up
// as changed before any row is handed over. Seven bands of 34 or 35 rows.
TEST(FrameBatch, NoisyFramesReadFromTheirFilesThatAreShortRefusedOrChangedKeepNothing)
{
    const unsigned w = 1100, h = 240, bad_row = 120;
    struct frame_case {
        std::uint8_t type, bits, descriptor;
        enum { WHOLE, SHORT, REFUSED, CHANGED } fate;
    };
    const frame_case cases[] = {
        {10, 24, 32, frame_case::WHOLE},  {9, 8, 32, frame_case::REFUSED}, {10, 32, 32, frame_case::SHORT},
        {9, 8, 0, frame_case::REFUSED},   {10, 24, 0, frame_case::SHORT},  {10, 16, 0, frame_case::CHANGED},
        {10, 24, 0, frame_case::WHOLE},   {11, 8, 32, frame_case::WHOLE},
    };
    scratch_dir dir;
    std::vector<bytes> colours;
    for (unsigned i = 0; i < std::size(cases); i++) {
        const frame_case& c = cases[i];
        write_fated(dir.file(batch_frame_name('r', i)), noisy_frame(w, h, c.type, c.bits, c.descriptor, i), c.fate == frame_case::SHORT,
                    c.fate == frame_case::REFUSED ? int(bad_row) : -1, c.fate == frame_case::WHOLE ? &colours : nullptr);
    }
    fake_watch::reset();
    fake_watch::moved = fake_watch::inode_of(dir.file(batch_frame_name('r', 5)).c_str());
    env_var threads("QUILMAR_THREADS", "7");
    static piece_consumer pieces;
    pieces.clear();
    reader_run run(dir, w, h, false, pieces.into(), &fake_watch::watch);
    std::vector<frame_layout> layouts;
    ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
    for (std::size_t i = 0; i < layouts.size(); i++) {
        bool whole = false;
        EXPECT_TRUE(frames_done(run.reader, unsigned(i), true, &whole));
        EXPECT_EQ(whole, cases[i].fate == frame_case::WHOLE) << run.names[i];
        EXPECT_EQ(frames_undecodable(run.reader, unsigned(i)), cases[i].fate == frame_case::REFUSED) << run.names[i];
        if (cases[i].fate == frame_case::CHANGED) {
            EXPECT_EQ(frames_verdictOf(run.reader, unsigned(i)), VERDICT_CHANGED);
        }
        if (whole) {
            EXPECT_EQ(average_count(layouts[i]), 1);
        }
    }
    frames_stop(run.reader);
    EXPECT_FALSE(frames_changed(run.reader));
    fake_watch::reset();
    for (std::size_t i = 0; i < layouts.size(); i++) {
        SCOPED_TRACE(run.names[i]);
        const std::vector<piece_consumer::call> calls = pieces.of(layouts[i]);
        if (cases[i].fate == frame_case::SHORT || cases[i].fate == frame_case::CHANGED) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        if (cases[i].fate == frame_case::WHOLE)
            continue;
        // Which bands its thread added before the refused one depends on
        // which band locks the other threads held: none, when it came to the
        // refused band first. Whatever it added, it took back.
        expect_taken_back(calls, bad_row);
    }
    EXPECT_EQ(run.average(), mean_pixels(w, h, colours));
}

// Writes over a run-length frame's file once its first rows are handed
// over: with its own bytes (another version of the same pixels) or cut to
// its header (its packets end early from there on).
struct rle_rewriter {
    std::string path;
    bytes file;
    bool cut;
    std::atomic<bool> done{false};
    static rle_rewriter* self;
    static void begin(void* c, const frame_layout& l)
    {
        into_average.begin(c, l);
    }
    static bool rows(void* c, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool back)
    {
        if (l.pixel_offset == self->offset && !back
            && !self->done.exchange(true)) {
            const int fd = open(self->path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            if (self->cut) {
                EXPECT_EQ(ftruncate(fd, off_t(self->offset)), 0);
            } else {
                EXPECT_EQ(pwrite(fd, self->file.data(), self->file.size(), 0), ssize_t(self->file.size()));
            }
            close(fd);
        }
        return into_average.rows(c, l, first, count, stored, back);
    }
    static void band_done(void* c, int band, int bands)
    {
        into_average.band_done(c, band, bands);
    }
    std::uint64_t offset; // the pixel offset of the frame written over
};
rle_rewriter* rle_rewriter::self;

// A watch that sees the file `frozen_inode` as the version `frozen` whatever
// is written to it, as a writer within one tick of the file system's clock
// that keeps its size would leave it; every other file as it is.
ino_t frozen_inode;
file_version frozen;
file_version frozen_version(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_ino == frozen_inode ? frozen : file_versionOf(fd);
}
const file_watch FROZEN_WATCH = {fake_watch::take, fake_watch::unbroken, frozen_version};

// A noisy frame read from its file that is written over while its bands are
// handed over, in place with its own bytes or cut to its header, is found
// changed once they are, or found short while it is read again even where
// its version tells nothing: its bands were added already and their bytes
// are gone, so the run may make no result.
TEST(FrameBatch, ANoisyFrameWrittenOverWhileReadFromItsFileIsFoundChanged)
{
    const unsigned w = 1100, h = 240;
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "rewritten");
        scratch_dir dir;
        const tga_kind_fields first = noisy_frame(w, h, 10, 24, 32, 0);
        write_file(dir.file("f0.tga"), tga_kind_file(first));
        static rle_rewriter rewriter;
        rle_rewriter::self = &rewriter;
        rewriter.done = false;
        rewriter.cut = cut;
        rewriter.path = dir.file("f1.tga");
        const tga_kind_fields second = noisy_frame(w, h, 10, 24, 32, 1);
        rewriter.file = tga_kind_file(second);
        rewriter.offset = TGA_HEADER_SIZE + second.id.size();
        write_file(rewriter.path, rewriter.file);
        const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, rewriter.path.c_str(), times, 0), 0);
        env_var threads("QUILMAR_THREADS", "3");
        fake_watch::reset();
        frozen_inode = fake_watch::inode_of(rewriter.path.c_str());
        const int fd = open(rewriter.path.c_str(), O_RDONLY | O_CLOEXEC);
        frozen = file_versionOf(fd);
        close(fd);
        reader_run run(dir, w, h, false,
                       {rle_rewriter::begin, rle_rewriter::rows, rle_rewriter::band_done, into_average.context},
                       cut ? &FROZEN_WATCH : &SYSTEM_FILE_WATCH);
        std::vector<frame_layout> layouts;
        ASSERT_NO_FATAL_FAILURE(run.submit_all(&layouts));
        ASSERT_EQ(layouts[1].pixel_offset, rewriter.offset);
        for (unsigned i = 0; i < 2; i++) {
            bool whole = false;
            EXPECT_TRUE(frames_done(run.reader, i, true, &whole));
        }
        frames_stop(run.reader);
        EXPECT_TRUE(rewriter.done);
        EXPECT_TRUE(frames_changed(run.reader));
    }
}

} // namespace
