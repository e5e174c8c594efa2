// The banded, fused read-and-add path against a plain reference sum: every
// thread count gives the same bytes and the same log, for odd canvas sizes,
// every row and pixel order, and frame counts that cross the carries of the
// 16-bit low sums, also for frames read from the disk in file order; a frame
// that reads short leaves nothing in the sums, also when bands of the next
// frame are under way, and bands run ahead of a band held at a seam by one
// frame while frames keep their bytes in the FRAME_BUFFERS frame buffers, and
// no farther.
// Frames read under leases, which need none and let the bands run up to
// FRAMES_IN_FLIGHT - 1 frames ahead, are tested in read_lease_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fixture/banded_run.h"
#include "fixture/canvas_scope.h"
#include "fixture/fake_watch.h"
#include "fixture/page_cache.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/image_load.h"
#include "sums/sums.h"

namespace {

// top-left, bottom-left, bottom-right, top-right
const std::uint8_t descriptors[] = {32, 0, 16, 48};

struct fast_case {
    unsigned width, height;
    int frames;
    int first_descriptor; // frame i is stored as descriptors[(first + i) % 4]
    values v;
    bool uncached = false; // drop the frames from the page cache before each run
};

// Writes the case's frames, runs quilmar with each thread count and checks
// the output against the reference and the log against the first run's.
void check_thread_counts(const fast_case& c)
{
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                 std::to_string(c.frames) + " frames, first descriptor " +
                 std::to_string(descriptors[c.first_descriptor]));
    scratch_dir dir;
    std::vector<bytes> pixels;
    std::vector<std::string> names;
    for (int i = 0; i < c.frames; i++) {
        pixels.push_back(frame_pixels(c.width, c.height, unsigned(i), c.v));
        tga_frame_fields s;
        s.width = c.width;
        s.height = c.height;
        s.descriptor = descriptors[(c.first_descriptor + i) % 4];
        s.pixels = pixels.back();
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.tga", i);
        names.push_back(dir.file(name));
        write_file(names.back(), tga_file(s));
    }
    bytes expected = output_file(c.width, c.height, rounded_mean(pixels));

    std::string first_log;
    for (const char* threads : {"QUILMAR_THREADS=1", "QUILMAR_THREADS=3", "QUILMAR_THREADS=8", ""}) {
        SCOPED_TRACE(*threads ? threads : "default threads");
        run_options o;
        if (*threads)
            o.env.push_back(threads);
        if (c.uncached)
            for (const std::string& name : names)
                drop_from_page_cache(name);
        run_result r = run_quilmar(dir.path, {}, o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected);
        std::string log = after_banner(r.out);
        if (first_log.empty())
            first_log = log;
        else
            EXPECT_EQ(log, first_log);
    }
}

void check_size(unsigned w, unsigned h)
{
    for (int frames : {1, 2})
        for (int first = 0; first < 4; first++)
            check_thread_counts({w, h, frames, first, values::spread});
    check_thread_counts({w, h, 300, 0, values::spread});
}

TEST(BandedReader, OnePixelCanvas) { check_size(1, 1); }
TEST(BandedReader, ThreeByFiveCanvas) { check_size(3, 5); }
TEST(BandedReader, WideShortCanvas) { check_size(257, 3); }
// 65,869 pixels and 199 rows: the default thread count runs several bands too.
TEST(BandedReader, CanvasOfSeveralBands) { check_size(331, 199); }

TEST(BandedReader, CanvasesWithoutPixelsAverageToAHeaderOnly)
{
    check_thread_counts({0, 5, 2, 0, values::spread});
    check_thread_counts({5, 0, 2, 1, values::spread});
}

// Frames that have to come from the disk are read by one thread in file order.
TEST(BandedReader, FramesOutsideThePageCacheAverageTheSame)
{
    check_thread_counts({1000, 700, 4, 0, values::spread, true});
}

TEST(BandedReader, BrightFramesFillTheLowSumsAcrossCarries)
{
    check_thread_counts({3, 5, 520, 1, values::bright});
    check_thread_counts({331, 199, 257, 2, values::bright});
}

TEST(BandedReader, AverageBytesIsExactForEverySumOfSmallCounts)
{
    for (dword count = 1; count <= 300; count++) {
        std::size_t n = 255 * count + 1;
        std::vector<word> low(n), high(n);
        for (std::size_t s = 0; s < n; s++) {
            low[s] = word(s & 0x7FFF);
            high[s] = word(s >> 15);
        }
        bytes out(n);
        sums_averageBytes(out.data(), low.data(), high.data(), n, count);
        for (std::size_t s = 0; s < n; s++)
            ASSERT_EQ(out[s], (s + count / 2) / count) << "sum " << s << " count " << count;
    }
}

TEST(BandedReader, AverageBytesIsExactAtTheEdgesOfLargeCounts)
{
    for (dword count : {1000003u, 4194305u, 8388607u, 8388608u, 8421503u, 8421504u}) {
        // Around every multiple of count and every half-way point.
        std::vector<std::uint64_t> sums;
        std::int64_t top = 255ll * count;
        for (std::int64_t q = 0; q <= 255; q++)
            for (std::int64_t at : {q * count, q * count + count / 2, q * count + (count + 1) / 2})
                for (std::int64_t s : {at - 1, at, at + 1})
                    if (s >= 0 && s <= top)
                        sums.push_back(std::uint64_t(s));
        std::vector<word> low, high;
        for (std::uint64_t s : sums) {
            low.push_back(word(s & 0x7FFF));
            high.push_back(word(s >> 15));
        }
        bytes out(sums.size());
        sums_averageBytes(out.data(), low.data(), high.data(), sums.size(), count);
        for (std::size_t i = 0; i < sums.size(); i++)
            ASSERT_EQ(out[i], (sums[i] + count / 2) / count) << "sum " << sums[i] << " count " << count;
    }
}

// Lets every band deliver its first chunk, then cuts the frame file short,
// so that every band's next read fails after rows have reached the sums.
struct cut_after_first_chunks : watching_sums {
    std::string path;
    int bands;
    std::atomic<int> arrived{0};
    std::atomic<bool> cut{false};

    void step(const byte*, unsigned, unsigned, bool take_back) override
    {
        if (take_back || cut)
            return;
        if (arrived.fetch_add(1) + 1 == bands) {
            EXPECT_EQ(truncate(path.c_str(), 100), 0);
            cut = true;
        }
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cut && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    }
};

// A frame given up leaves nothing in the sums of either kind without alpha,
// and the run goes on exactly: the next frame alone is the average (in linear
// light encoded back to its bytes).
struct short_frame_case {
    const char* what;
    const sums_kind* kind;
    std::vector<std::uint8_t> descriptors;
    unsigned seed;
};

TEST(BandedReader, AFrameThatReadsShortLeavesNothingInTheSums)
{
    const short_frame_case cases[] = {
        {"16-bit sums", &SUMS_BYTES, {std::begin(descriptors), std::end(descriptors)}, 7},
        {"sums of L", &SUMS_LINEAR, {0}, 9},
    };
    // Three chunks per band, so each band reads again after its first one.
    const unsigned width = 1000, bands_used = 4;
    const unsigned height = three_chunks_a_band(width, bands_used);
    for (const short_frame_case& c : cases) {
        for (int bands : {1, int(bands_used)}) {
            for (std::uint8_t descriptor : c.descriptors) {
                SCOPED_TRACE(std::string(c.what) + ", bands " + std::to_string(bands) + ", descriptor " +
                             std::to_string(descriptor));
                scratch_dir dir;
                frame_run_state run(width, height, bands, *c.kind);
                bytes pixels;
                std::string cut_name = write_frame(dir, "cut.tga", width, height, descriptor, c.seed, &pixels);
                std::string whole_name = write_frame(dir, "whole.tga", width, height, descriptor, c.seed, &pixels);

                cut_after_first_chunks cutter;
                cutter.path = cut_name;
                cutter.bands = bands;
                EXPECT_EQ(run.read({cut_name}, cutter.consumer()), std::vector<bool>{false});
                EXPECT_EQ(cutter.arrived, bands);

                std::vector<dword> left(3 * canvas_pixels());
                sums_byteSums(run_sums, 0, left.size(), left.data());
                EXPECT_EQ(std::count(left.begin(), left.end(), 0u), std::ptrdiff_t(left.size()));
                const std::size_t n = canvas_pixels() * sums_pixelBytes(*c.kind);
                EXPECT_EQ(std::count(run_sums.memory, run_sums.memory + n, 0), std::ptrdiff_t(n));

                EXPECT_EQ(run.read({whole_name}, sums_rows(run_sums)), std::vector<bool>{true});
                sums_finish(run_sums, nullptr);
                EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), canvas));
            }
        }
    }
}

// Holds up the first chunk of the frame in buffer `slow_buffer` at the
// stored rows [slow_first, slow_end) until the `others` bands have finished
// the next frame and wait for the one after it, which they do not go on to.
// Optionally cuts the file `cut_path` short as soon as the next frame's first
// rows have arrived.
struct slow_band : watching_sums {
    const byte* slow_buffer;
    unsigned slow_first, slow_end;
    const byte* next_buffer;
    std::size_t others = 0;
    std::string cut_path;
    band_waits waits;
    std::atomic<bool> held{false}, cut{false}, others_waited{false};
    std::mutex lock;
    struct delivery {
        const byte* buffer;
        unsigned first, count;
        bool take_back, slow;
    };
    std::vector<delivery> deliveries;

    void step(const byte* stored, unsigned first, unsigned count, bool take_back) override
    {
        const byte* buffer = stored - std::size_t(first) * 3 * canvas_tgah.Width;
        bool slow = buffer == slow_buffer && first >= slow_first && first < slow_end;
        if (slow && !held.exchange(true))
            others_waited = waits.until_waiting(others, 2);
        if (!cut_path.empty() && buffer == next_buffer && !take_back && !cut.exchange(true)) {
            EXPECT_EQ(truncate(cut_path.c_str(), 100), 0);
        }
        std::lock_guard<std::mutex> hold(lock);
        deliveries.push_back({buffer, first, count, take_back, slow});
    }
    frame_rows consumer()
    {
        return waits.around(watching_sums::consumer());
    }
};

TEST(BandedReader, BandsRunAheadOfASlowBandByOneFrameAndEveryRowCountsOnce)
{
    const unsigned width = 1000, bands = 4;
    const unsigned height = three_chunks_a_band(width, bands);
    scratch_dir dir;
    frame_run_state run(width, height, int(bands));
    std::vector<bytes> pixels;
    std::vector<std::string> names = write_frames(dir, 3, width, height, [](unsigned) { return 0; }, 11, &pixels);

    // Band 2 of 4 holds stored rows [height / 4, height / 2) of these
    // bottom-first frames.
    slow_band watch;
    watch.slow_buffer = image;
    watch.next_buffer = canvas;
    watch.slow_first = height / 4;
    watch.slow_end = height / 2;
    watch.others = bands - 1;
    EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, nullptr, watch.waits.ahead()),
              (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(watch.others_waited) << "the other bands did not finish the next frame while one was held";

    // Frames 0 and 2 are read into image, frame 1 into canvas. Before the
    // slow band's last rows of frame 0, other bands delivered rows of frame
    // 1 and none of frame 2.
    std::vector<std::vector<int>> times(3, std::vector<int>(height));
    std::vector<int> frame_of;
    int in_image = 0, slow_last = -1;
    for (const auto& d : watch.deliveries) {
        int frame = d.buffer == canvas ? 1 : in_image < int(height) ? 0 : 2;
        for (unsigned row = d.first; row < d.first + d.count; row++)
            times[frame][row]++;
        if (d.buffer == image)
            in_image += int(d.count);
        if (frame == 0 && d.slow)
            slow_last = int(frame_of.size());
        frame_of.push_back(frame);
    }
    for (int frame = 0; frame < 3; frame++)
        EXPECT_EQ(std::count(times[frame].begin(), times[frame].end(), 1), int(height)) << frame;
    ASSERT_GE(slow_last, 0);
    EXPECT_GT(std::count(frame_of.begin(), frame_of.begin() + slow_last, 1), 0) << "no band went on to the next frame";
    EXPECT_EQ(std::count(frame_of.begin(), frame_of.begin() + slow_last, 2), 0) << "a band ran more than one frame ahead";

    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
}

// While a slow band still reads the first frame, the others read the second,
// which is cut short under them: their rows of it are taken back later, and
// the first and third frames alone are the average.
TEST(BandedReader, AFrameCutWhileTheFrameBeforeIsStillReadIsTakenBack)
{
    const unsigned width = 1000, bands = 4;
    const unsigned height = three_chunks_a_band(width, bands);
    for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
        SCOPED_TRACE("descriptor " + std::to_string(descriptor));
        scratch_dir dir;
        frame_run_state run(width, height, int(bands));
        std::vector<bytes> pixels;
        std::vector<std::string> names =
            write_frames(dir, 3, width, height, [&](unsigned) { return descriptor; }, 21, &pixels);

        slow_band watch;
        watch.slow_buffer = image;
        watch.next_buffer = canvas;
        watch.slow_first = descriptor ? height / 4 : height / 2;
        watch.slow_end = watch.slow_first + height / 4;
        watch.cut_path = names[1];
        watch.others = bands - 1;
        EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, nullptr, watch.waits.ahead()),
                  (std::vector<bool>{true, false, true}));
        EXPECT_TRUE(watch.cut);
        EXPECT_TRUE(watch.others_waited) << "the other bands did not give up the next frame while one was held";

        sums_finish(run_sums, nullptr);
        EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean({pixels[0], pixels[2]}));
    }
}

// Three frames, the third stored bottom row first, on three bands. Band 2 is
// the last to finish frame 0, so band 1 goes on to frame 1 before frame 0 is
// done, and is held there until frame 2, which takes frame 0's buffer, has been
// given up by band 0: band 1 settles frame 0 only after its buffer was reused
// (frames not leased, which wait for their buffer).
struct late_settler : watching_sums {
    int bands = 3;
    std::atomic<bool> band1_on_frame1{false}, frame2_refused{false};

    bool keep(const frame_layout& l, unsigned first, unsigned, const byte* stored, bool take_back) override
    {
        const bool in_canvas = stored - std::size_t(first) * l.row_bytes == canvas;
        const int band = band_of(l, first, bands);
        if (!take_back) {
            if (!l.top_first && band == 0) {
                frame2_refused = true;
                return false;
            }
            if (l.top_first && !in_canvas && band == 2) {
                EXPECT_TRUE(wait_for(band1_on_frame1));
            }
            if (in_canvas && band == 1 && !band1_on_frame1.exchange(true)) {
                EXPECT_TRUE(wait_for(frame2_refused));
            }
        }
        return true;
    }
};

TEST(BandedReader, ABandThatSettlesAFrameLateLeavesItInTheSumsWhenItsSlotHoldsAFrameGivenUp)
{
    const unsigned width = 1000, bands = 3;
    const unsigned height = three_chunks_a_band(width, bands);
    scratch_dir dir;
    frame_run_state run(width, height, int(bands));
    std::vector<bytes> pixels;
    std::vector<std::string> names =
        write_frames(dir, 3, width, height, [](unsigned i) { return i < 2 ? 32 : 0; }, 31, &pixels);

    late_settler watch;
    EXPECT_EQ(run.read(names, watch.consumer()), (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(watch.frame2_refused);
    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean({pixels[0], pixels[1]}));
}

// A frame that is not in the page cache is read whole by band 0 in file
// order while the other bands wait. Given up part way, at a colour index
// outside its map in a chunk of a band after the first in file order, band
// 0 hands back exactly what it delivered: every chunk of the bands before,
// the chunks of that band before the bad one and, within the bad chunk, the
// rows before the bad row. The frames around it alone are the average, for
// both row orders, with 2, 3 and 7 bands: stored row 1300 of 1536 is in the
// ninth chunk of 12 of the second band of two, the fifth of 8 of the third
// of three, and the last of 3 of the sixth of seven.
TEST(BandedReader, AFrameFromTheDiskGivenUpPartWayIsTakenBackExactly)
{
    // 64 rows a chunk. The read of the header brings the block's first part
    // into the page cache, which must leave most of the 3 MiB block out.
    const unsigned width = 2048, height = 1536, bad_row = 1300;
    for (std::uint8_t descriptor : {std::uint8_t(32), std::uint8_t(0)}) {
        tga_kind_fields s;
        s.width = width;
        s.height = height;
        s.type = 1;
        s.pixel_size = 8;
        s.descriptor = descriptor;
        s.pixels.resize(4ull * width * height);
        for (std::size_t i = 0; i < std::size_t(width) * height; i++) {
            std::uint8_t c = std::uint8_t(std::uint32_t(i * 2654435761u) >> 26); // 64 colours
            s.pixels[4 * i] = std::uint8_t(4 * c), s.pixels[4 * i + 1] = std::uint8_t(255 - 3 * c);
            s.pixels[4 * i + 2] = std::uint8_t(2 * c + 1), s.pixels[4 * i + 3] = 255;
        }
        bytes mapped = tga_kind_file(s);
        mapped[mapped.size() - std::size_t(width) * (height - bad_row) + 1000] = 255;
        for (int bands : {2, 3, 7}) {
            SCOPED_TRACE("bands " + std::to_string(bands) + ", descriptor " + std::to_string(descriptor));
            scratch_dir dir;
            frame_run_state run(width, height, bands);
            std::vector<bytes> pixels(2);
            const std::string first = write_frame(dir, "f0.tga", width, height, descriptor, 31, &pixels[0]);
            const std::string last = write_frame(dir, "f2.tga", width, height, descriptor, 32, &pixels[1]);
            const std::string bad = dir.file("f1.tga");
            write_file(bad, mapped);
            drop_from_page_cache(bad);
            if (pages_cached(bad) > 0)
                GTEST_SKIP() << "the kernel keeps the frame in its page cache";

            std::vector<bool> from_disk;
            EXPECT_EQ(run.read({first, bad, last}, sums_rows(run_sums), TGA_READ_ANY, &from_disk),
                      (std::vector<bool>{true, false, true}));
            if (!from_disk[1])
                GTEST_SKIP() << "the frame was still found in the page cache";
            sums_finish(run_sums, nullptr);
            EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
        }
    }
}

// Work for the bands to do while they wait that never runs out: each piece
// notes the thread that did it while `holding` is set, and takes a little
// time so that the waiting bands do not race through it.
struct endless_work {
    std::atomic<bool> holding{false};
    std::mutex lock;
    std::set<std::thread::id> doers; // while holding

    static bool one(void* self)
    {
        endless_work& me = *static_cast<endless_work*>(self);
        if (me.holding) {
            std::lock_guard<std::mutex> hold(me.lock);
            me.doers.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return true;
    }
    frame_ahead ahead()
    {
        return {one, this};
    }
    std::size_t doers_count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return doers.size();
    }
    // Holds the calling thread until `n` threads have done work meanwhile,
    // for at most ten seconds; then lets it go on.
    void hold_until_done_by(std::size_t n)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            doers.clear();
        }
        holding = true;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (doers_count() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        holding = false;
    }
};

// Holds band 0 in its first chunk of frame 1, read into canvas, as `hold` says.
struct in_order_holder : watching_sums {
    std::function<void()> hold;
    std::atomic<bool> held{false};
    std::thread::id holder;
    void step(const byte* stored, unsigned first, unsigned, bool take_back) override
    {
        const byte* buffer = stored - std::size_t(first) * 3 * canvas_tgah.Width;
        if (buffer == canvas && !take_back && !held.exchange(true)) {
            holder = std::this_thread::get_id();
            hold();
        }
    }
};

// Three frames of 2048x1536 stored top row first, the second dropped from the
// page cache; empty when the kernel keeps it there.
std::vector<std::string> frames_with_one_on_disk(const scratch_dir& dir, unsigned seed, std::vector<bytes>* pixels)
{
    std::vector<std::string> names = write_frames(dir, 3, 2048, 1536, [](unsigned) { return 32; }, seed, pixels);
    drop_from_page_cache(names[1]);
    if (pages_cached(names[1]) > 0)
        return {};
    return names;
}

// Band 0 reads a frame from the disk alone, in file order; held in its first
// chunk, the other bands, waiting for it, do the reader's work ahead
// meanwhile, and the frames average exactly.

TEST(BandedReader, WhileBand0ReadsAFrameFromTheDiskTheOtherBandsWorkAhead)
{
    const unsigned bands = 4;
    scratch_dir dir;
    frame_run_state run(2048, 1536, int(bands));
    std::vector<bytes> pixels;
    std::vector<std::string> names = frames_with_one_on_disk(dir, 41, &pixels);
    if (names.empty())
        GTEST_SKIP() << "the kernel keeps the frame in its page cache";

    endless_work work;
    in_order_holder watch;
    watch.hold = [&] { work.hold_until_done_by(bands - 1); };
    std::vector<bool> from_disk;
    EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, &from_disk, work.ahead()),
              (std::vector<bool>{true, true, true}));
    if (!from_disk[1])
        GTEST_SKIP() << "the frame was still found in the page cache";
    ASSERT_TRUE(watch.held);
    EXPECT_EQ(work.doers.size(), bands - 1) << "bands that worked ahead while band 0 was held";
    EXPECT_EQ(work.doers.count(watch.holder), 0u);
    EXPECT_EQ(work.doers.count(std::this_thread::get_id()), 0u);
    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
}

// The thread that submits the frames held after the first: every band, done
// with it and waiting for the next, does the reader's work ahead meanwhile.
TEST(BandedReader, BandsWaitingForTheNextFrameWorkAhead)
{
    const unsigned width = 1000, bands = 4;
    const unsigned height = three_chunks_a_band(width, bands);
    scratch_dir dir;
    frame_run_state run(width, height, int(bands));
    std::vector<bytes> pixels;
    std::vector<std::string> names = write_frames(dir, 3, width, height, [](unsigned) { return 0; }, 51, &pixels);

    endless_work work;
    auto hold_after_first = [&](unsigned number) {
        if (number == 0)
            work.hold_until_done_by(bands);
    };
    EXPECT_EQ(run.read(names, sums_rows(run_sums), TGA_READ_DEFAULT, nullptr, work.ahead(), hold_after_first),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(work.doers.size(), bands) << "bands that worked ahead while no frame came";
    EXPECT_EQ(work.doers.count(std::this_thread::get_id()), 0u);
    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
}

// Held in its first chunk of a frame from the disk, band 0 has asked the
// disk for its own rows and the other bands for theirs: the whole frame comes
// into the page cache meanwhile.
TEST(BandedReader, EveryBandAsksTheDiskForItsRowsOfAFrameFromTheDisk)
{
    scratch_dir dir;
    frame_run_state run(2048, 1536, 4);
    std::vector<bytes> pixels;
    std::vector<std::string> names = frames_with_one_on_disk(dir, 61, &pixels);
    if (names.empty())
        GTEST_SKIP() << "the kernel keeps the frame in its page cache";
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (18 + 3 * 2048 * 1536 + page - 1) / page;

    std::size_t cached_while_held = 0;
    in_order_holder watch;
    watch.hold = [&] {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((cached_while_held = pages_cached(names[1])) < pages && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<bool> from_disk;
    EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, &from_disk), (std::vector<bool>{true, true, true}));
    if (!from_disk[1])
        GTEST_SKIP() << "the frame was still found in the page cache";
    ASSERT_TRUE(watch.held);
    EXPECT_GE(cached_while_held, pages - 1) << "of " << pages << " pages";
    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
}

} // namespace

// The files under `dir` this process holds open.
int files_open_under(const scratch_dir& dir)
{
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (dirent* e = readdir(fds)) {
        char link[4096];
        const std::string at = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t length = readlink(at.c_str(), link, sizeof link - 1);
        if (length > 0 && std::string(link, std::size_t(length)).rfind(dir.path + "/", 0) == 0)
            n++;
    }
    closedir(fds);
    return n;
}

// Whether thread `tid` of this process sleeps, waiting for something.
bool asleep(pid_t tid)
{
    std::FILE* stat = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!stat)
        return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* name_end = std::strrchr(line, ')');
    return read && name_end && name_end[1] == ' ' && name_end[2] == 'S';
}

// Holds band `held` at its first chunk of frame 0 until `release` is set.
struct held_at_frame0 : watching_sums {
    int bands = 0, held = 0;
    std::atomic<bool> holding{false}, release{false};
    bool keep(const frame_layout& l, unsigned first, unsigned, const byte*, bool take_back) override
    {
        if (!take_back && frame_of(l) == 0 && band_of(l, first, bands) == held && !holding.exchange(true)) {
            EXPECT_TRUE(wait_for(release));
        }
        return true;
    }
};

// A frame that finds no descriptor free has the reader flush: however far
// the bands ran ahead of a band held at a seam, every frame in flight then
// settles and has its file closed, so the frame can be opened, and the run
// goes on to an exact average.
TEST(BandedReader, AFlushClosesTheFilesOfEveryFrameInFlight)
{
    const unsigned width = 1000, height = 400, frames = FRAMES_IN_FLIGHT + 2, flushed_after = FRAMES_IN_FLIGHT - 2;
    scratch_dir dir;
    frame_run_state run(width, height, 3);
    run.lease = true;
    std::vector<bytes> pixels;
    std::vector<std::string> names = write_leased_frames(dir, width, height, 0, &pixels, frames);
    held_at_frame0 watch;
    watch.bands = 3;
    watch.held = 1;
    int open_before = 0, open_after = 0;
    bool closed = false;
    auto flush_once = [&](unsigned frame) {
        if (frame != flushed_after)
            return;
        EXPECT_TRUE(wait_for(watch.holding));
        open_before = files_open_under(dir);
        // The held band is let go once the flush waits for it.
        std::atomic<bool> flushing{false};
        std::thread releaser([&, flusher = gettid()] {
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool waits = false;
            while (!(waits = flushing && asleep(flusher)) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            EXPECT_TRUE(waits) << "the flush did not wait for the held band";
            watch.release = true;
        });
        flushing = true;
        closed = frames_flush(run.reader);
        releaser.join();
        open_after = files_open_under(dir);
    };
    EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, nullptr, {nullptr, nullptr}, flush_once),
              std::vector<bool>(frames, true));
    EXPECT_GT(open_before, 2) << "the frames in flight behind the held band hold their files";
    EXPECT_TRUE(closed);
    EXPECT_EQ(open_after, 0);
    sums_finish(run_sums, nullptr);
    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
}
