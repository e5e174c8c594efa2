// The banded, fused read-and-add path against a plain reference sum: every
// thread count gives the same bytes and the same log, for odd canvas sizes,
// every row and pixel order, and frame counts that cross the carries of the
// 16-bit low sums, also for frames read from the disk in file order; a frame
// that reads short leaves nothing in the sums, also when bands of the next
// frame are under way, and bands run ahead of a band held at a seam by one
// frame when frames take frame buffers, by FRAMES_IN_FLIGHT - 1 when they are
// leased, and no farther.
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
#include <map>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fixture/canvas_scope.h"
#include "fixture/fake_watch.h"
#include "fixture/page_cache.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/image_load.h"
#include "sums/sums.h"

namespace {

// top-left, bottom-left, bottom-right, top-right
const std::uint8_t descriptors[] = {32, 0, 16, 48};

enum class values { spread, bright };

bytes frame_pixels(unsigned w, unsigned h, unsigned frame, values v)
{
    bytes p(3u * w * h);
    std::uint32_t state = 2654435761u * (frame + 1);
    for (std::uint8_t& b : p) {
        state = state * 1664525u + 1013904223u;
        std::uint8_t r = std::uint8_t(state >> 24);
        b = v == values::bright ? std::uint8_t(240 + r % 16) : r;
    }
    return p;
}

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

// The sums of the in-process frame runs below.
sums run_sums;

// An in-process frame run over a canvas, with the buffers main would give it
// and sums of `kind` in run_sums.
struct frame_run_state {
    canvas_scope on;
    frame_run_state(unsigned w, unsigned h, int bands, const sums_kind& kind = SUMS_BYTES)
        : on(w, h, static_cast<byte*>(std::calloc(std::size_t(w) * h, 4)))
    {
        image = static_cast<byte*>(std::calloc(canvas_pixels(), 4));
        EXPECT_EQ(sums_allocate(run_sums, kind, canvas_pixels()), 1);
        EXPECT_EQ(scratch_allocate(w, frames_threads(bands)), 1);
        bands_start(frames_threads(bands));
    }
    ~frame_run_state()
    {
        bands_stop();
        scratch_release();
        sums_release(run_sums);
        std::free(image);
        std::free(canvas);
        image = nullptr;
    }
    // Reads the frames as the frame run does, their headers as `reading`
    // says, counts those read whole into run_sums, and says which were read
    // whole and, in *from_disk, which the reader found outside the page cache.
    // With `ahead`, the bands do it while they wait; `after_submit`, if
    // any, is called with each frame's number once it has been submitted.
    std::vector<bool> read(const std::vector<std::string>& names, const frame_rows& into,
                           tga_reading reading = TGA_READ_DEFAULT, std::vector<bool>* from_disk = nullptr,
                           const frame_ahead& ahead = {nullptr, nullptr},
                           const std::function<void(unsigned)>& after_submit = nullptr)
    {
        static frame_reader reader;
        this->reader = &reader;
        frames_start(&reader, {{image, canvas}, nullptr, lease, watch}, into);
        frames_readAhead(&reader, ahead);
        std::vector<unsigned> numbers;
        static image_found found;
        for (const std::string& name : names) {
            EXPECT_EQ(imageLoad(name.c_str(), reading, &found), IMAGE_ACCEPTED) << name;
            numbers.push_back(frames_submit(&reader, found.file));
            if (from_disk)
                from_disk->push_back(frames_lastFromDisk(&reader));
            if (after_submit)
                after_submit(numbers.back());
        }
        std::vector<bool> whole;
        verdicts.clear();
        for (unsigned number : numbers) {
            bool w = false;
            EXPECT_TRUE(frames_done(&reader, number, true, &w));
            whole.push_back(w);
            verdicts.push_back(frames_verdictOf(&reader, number));
            if (w)
                sums_count(run_sums);
        }
        frames_stop(&reader);
        lost = frames_lost(&reader);
        return whole;
    }
    bool lease = false; // read's frames under leases
    const file_watch* watch = &SYSTEM_FILE_WATCH;
    std::vector<frame_verdict> verdicts; // of read's frames
    bool lost = false;  // frames_lost after the last read
    frame_reader* reader = nullptr; // read's, while it runs
};

// A consumer that hands everything on to the sums (`inner`) after `step` has
// seen it, but the rows that `keep` refuses, which it hands on to no one.
struct watching_sums {
    frame_rows inner = sums_rows(run_sums);
    virtual ~watching_sums() = default;
    virtual void step(const byte*, unsigned, unsigned, bool) {}
    virtual bool keep(const tga_layout&, unsigned, unsigned, const byte*, bool)
    {
        return true;
    }
    frame_rows consumer()
    {
        return {begin, rows, band_done, this};
    }
    static const frame_rows& inner_of(void* self)
    {
        return static_cast<watching_sums*>(self)->inner;
    }
    static void begin(void* self, const tga_layout& l)
    {
        inner_of(self).begin(inner_of(self).context, l);
    }
    static bool rows(void* self, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
    {
        if (!static_cast<watching_sums*>(self)->keep(l, first, count, stored, take_back))
            return false;
        bool kept = inner_of(self).rows(inner_of(self).context, l, first, count, stored, take_back);
        static_cast<watching_sums*>(self)->step(stored, first, count, take_back);
        return kept;
    }
    static void band_done(void* self, int band, int band_count)
    {
        inner_of(self).band_done(inner_of(self).context, band, band_count);
    }
};

std::string frame_name(unsigned i)
{
    char name[32];
    std::snprintf(name, sizeof name, "f%u.tga", i);
    return name;
}

// A frame file of the run's canvas with its own pixels, and an
// identification field of `id_bytes` bytes.
std::string write_frame(const scratch_dir& dir, const std::string& name, unsigned w, unsigned h,
                        std::uint8_t descriptor, unsigned seed, bytes* pixels, unsigned id_bytes = 0)
{
    tga_frame_fields s;
    s.width = w;
    s.height = h;
    s.descriptor = descriptor;
    s.id = std::string(id_bytes, 'i');
    s.pixels = frame_pixels(w, h, seed, values::spread);
    *pixels = s.pixels;
    write_file(dir.file(name), tga_file(s));
    return dir.file(name);
}

// Frames 0 to count - 1 of `width` x `height`, frame i stored as
// descriptor(i) says, with pixels that vary with seed + i; with `ids`, frame
// i has an identification field of i bytes, so that a consumer tells the
// frames apart by their pixel offset (frame_of).
template <class Descriptor>
std::vector<std::string> write_frames(const scratch_dir& dir, unsigned count, unsigned width, unsigned height,
                                      Descriptor descriptor, unsigned seed, std::vector<bytes>* pixels,
                                      bool ids = false)
{
    pixels->assign(count, bytes());
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; i++)
        names.push_back(write_frame(dir, frame_name(i), width, height, descriptor(i), seed + i, &(*pixels)[i],
                                    ids ? i : 0));
    return names;
}

// The rows of a chunk of frames `width` pixels wide.
unsigned rows_a_chunk(unsigned width)
{
    return FRAME_CHUNK_BYTES / (3 * width);
}

// The height of frames `width` pixels wide of which each of `bands` bands
// reads three chunks, so that each band reads again after its first one.
unsigned three_chunks_a_band(unsigned width, unsigned bands)
{
    return bands * 3 * rows_a_chunk(width);
}

// Passes every call on to `inner` and notes, through band_done and the
// reader's work ahead, how far each thread has come: the frames it finished
// its share of and, at each look for work ahead, the frames it had finished
// then. A band that looks for work ahead after finishing frame f - 1 waits
// for frame f: it was not there to go on to.
struct band_waits {
    frame_rows inner{};
    std::thread::id submitter = std::this_thread::get_id(); // reads band 0's share when it is a band
    std::mutex lock;
    std::map<std::thread::id, unsigned> finished, waited_after;

    frame_rows around(const frame_rows& rows)
    {
        inner = rows;
        return {begin, rows_of, band_done, this};
    }
    frame_ahead ahead()
    {
        return {look_ahead, this};
    }
    static band_waits& of(void* self)
    {
        return *static_cast<band_waits*>(self);
    }
    static void begin(void* self, const tga_layout& l)
    {
        of(self).inner.begin(of(self).inner.context, l);
    }
    static bool rows_of(void* self, const tga_layout& l, unsigned first, unsigned count, const byte* stored,
                        bool take_back)
    {
        return of(self).inner.rows(of(self).inner.context, l, first, count, stored, take_back);
    }
    static void band_done(void* self, int band, int band_count)
    {
        band_waits& w = of(self);
        w.inner.band_done(w.inner.context, band, band_count);
        std::lock_guard<std::mutex> hold(w.lock);
        w.finished[std::this_thread::get_id()]++;
    }
    static bool look_ahead(void* self)
    {
        band_waits& w = of(self);
        std::lock_guard<std::mutex> hold(w.lock);
        w.waited_after[std::this_thread::get_id()] = w.finished[std::this_thread::get_id()];
        return false;
    }
    // Holds the calling thread, for at most ten seconds, until `others`
    // other threads have finished frames [0, frames) and then waited for the
    // next; the submitting thread, which waits in no band, only finished
    // them. Returns whether they did.
    bool until_waiting(std::size_t others, unsigned frames)
    {
        auto there = [&] {
            std::lock_guard<std::mutex> hold(lock);
            std::size_t n = 0;
            for (const auto& [thread, count] : finished)
                if (thread != std::this_thread::get_id())
                    n += thread == submitter ? count >= frames : waited_after[thread] >= frames;
            return n >= others;
        };
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!there() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return there();
    }
};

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

// Which of `bands` reading bands delivers stored row `first` of a frame laid
// out as `l`.
int band_of(const tga_layout& l, unsigned first, int bands)
{
    unsigned row = l.top_first ? first : l.height - 1 - first;
    for (int b = 0;; b++) {
        unsigned y0, y1;
        band_rows(b, bands, l.height, &y0, &y1);
        if (row >= y0 && row < y1)
            return b;
    }
}

// Three frames, the third stored bottom row first, on three bands. Band 2 is
// the last to finish frame 0, so band 1 goes on to frame 1 before frame 0 is
// done, and is held there until frame 2, which takes frame 0's buffer, has been
// given up by band 0: band 1 settles frame 0 only after its buffer was reused
// (frames not leased, which wait for their buffer).
// Waits until `flag` is set, for at most ten seconds; returns it.
bool wait_for(const std::atomic<bool>& flag)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return flag;
}

struct late_settler : watching_sums {
    int bands = 3;
    std::atomic<bool> band1_on_frame1{false}, frame2_refused{false};

    bool keep(const tga_layout& l, unsigned first, unsigned, const byte* stored, bool take_back) override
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

// --- frames read under leases ---------------------------------------------

// Frames 0 to count - 1 of the lease tests, stored as `descriptor` says, told
// apart by frame_of.
std::vector<std::string> write_leased_frames(const scratch_dir& dir, unsigned w, unsigned h, std::uint8_t descriptor,
                                             std::vector<bytes>* pixels, unsigned count = 3)
{
    return write_frames(dir, count, w, h, [=](unsigned) { return descriptor; }, 40, pixels, true);
}

// The pixels of every frame but frame `k`.
std::vector<bytes> all_but(const std::vector<bytes>& pixels, unsigned k)
{
    std::vector<bytes> kept = pixels;
    kept.erase(kept.begin() + k);
    return kept;
}

// Which of `count` frames are read whole when frame `k` alone is not.
std::vector<bool> all_whole_but(unsigned count, unsigned k)
{
    std::vector<bool> whole(count, true);
    whole[k] = false;
    return whole;
}

unsigned frame_of(const tga_layout& l)
{
    return unsigned(l.pixel_offset - TGA_HEADER_SIZE);
}

bool in_frame_buffers(const byte* stored)
{
    const std::size_t n = 4 * canvas_pixels();
    return (stored >= image && stored < image + n) || (stored >= canvas && stored < canvas + n);
}

// Counts where the rows handed over are: in the frame buffers or elsewhere
// (a band's scratch), and how many were handed back.
struct row_places : watching_sums {
    std::atomic<int> in_buffers{0}, elsewhere{0}, handed_back{0};
    void step(const byte* stored, unsigned, unsigned, bool take_back) override
    {
        (in_frame_buffers(stored) ? in_buffers : elsewhere)++;
        if (take_back)
            handed_back++;
    }
};

// Frames whose rows are not all in their head are read under leases into the
// bands' scratch, on every band count and in both row orders, with rows that
// leave the last chunk of a band larger than the others, bands of fewer rows
// than a chunk, and rows of exactly a chunk; a frame whose rows are longer
// than a chunk, and frames the system grants no lease for (open for writing
// meanwhile), keep their bytes in the frame buffers. Every frame averages
// exactly and nothing is handed back.
TEST(BandedReader, LeasedFramesAreReadIntoTheBandsScratchAndAverageExactly)
{
    struct lease_case {
        const char* what;
        unsigned width, height;
        bool open_for_writing; // every frame, all through the run
        bool leased;
    };
    const unsigned chunk_row_pixels = FRAME_CHUNK_BYTES / 3;
    const lease_case cases[] = {
        {"several chunks a band, the last one larger", 1000, 400, false, true},
        {"bands of fewer rows than a chunk", 1000, 60, false, true},
        {"rows of a whole chunk", chunk_row_pixels, 9, false, true},
        {"rows longer than a chunk", chunk_row_pixels + 1, 9, false, false},
        {"open for writing", 1000, 400, true, false},
    };
    for (const lease_case& c : cases) {
        for (int bands : {1, 2, 3, 4}) {
            for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
                SCOPED_TRACE(std::string(c.what) + ", bands " + std::to_string(bands) + ", descriptor " +
                             std::to_string(descriptor));
                scratch_dir dir;
                frame_run_state run(c.width, c.height, bands);
                run.lease = true;
                std::vector<bytes> pixels;
                std::vector<std::string> names = write_leased_frames(dir, c.width, c.height, descriptor, &pixels);
                std::vector<int> writers;
                for (const std::string& name : names)
                    if (c.open_for_writing)
                        writers.push_back(open(name.c_str(), O_WRONLY | O_CLOEXEC));
                row_places watch;
                EXPECT_EQ(run.read(names, watch.consumer()), (std::vector<bool>{true, true, true}));
                for (int fd : writers)
                    close(fd);
                EXPECT_FALSE(run.lost);
                EXPECT_EQ(watch.handed_back, 0);
                EXPECT_GT(c.leased ? watch.elsewhere : watch.in_buffers, 0);
                EXPECT_EQ(c.leased ? watch.in_buffers : watch.elsewhere, 0);
                sums_finish(run_sums, nullptr);
                EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(pixels));
            }
        }
    }
}

// Refuses the chunk of frame 1 that holds stored row `bad_row`, after
// `before_refusing`, if any; with `hold`, once some other band has gone on
// to frame 2 meanwhile (at most ten seconds): the band holding that chunk is
// held at the seam while the others go on. Counts the rows handed back, and
// those handed over from the frame buffers.
struct refuse_frame1_late : watching_sums {
    unsigned bad_row = 0;
    bool hold = false;
    std::function<void()> before_refusing;
    std::atomic<bool> refused{false}, frame2_seen{false}, others_went_on{false};
    std::atomic<int> handed_back{0}, in_buffers{0};
    bool keep(const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back) override
    {
        if (in_frame_buffers(stored))
            in_buffers++;
        if (take_back) {
            handed_back++;
        } else if (frame_of(l) == 2) {
            frame2_seen = true;
        } else if (frame_of(l) == 1 && first <= bad_row && bad_row < first + count && !refused) {
            others_went_on = hold && wait_for(frame2_seen);
            if (before_refusing)
                before_refusing();
            refused = true;
            return false;
        }
        return true;
    }
};

// The band of `bands` that reads stored row `row` of a frame of `height`
// rows stored as `descriptor` says.
int band_reading(unsigned row, unsigned height, std::uint8_t descriptor, int bands)
{
    tga_layout l{};
    l.height = height;
    l.top_first = descriptor & 32;
    return band_of(l, row, bands);
}

// A leased frame given up part way, at a chunk whose band is held while the
// others go on to the next frame, is read again by every band and handed
// back exactly: the frames around it alone are the average, for every band
// count and row order, with the bad chunk in the first or the last band. The
// calling thread, band 0 of one or two, is never held: no other band could
// go on without it.
TEST(BandedReader, ALeasedFrameGivenUpIsReadAgainAndHandedBackExactly)
{
    const unsigned width = 1000, height = 400;
    for (int bands : {1, 2, 4}) {
        for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
            for (unsigned bad_row : {10u, height - 10}) {
                SCOPED_TRACE("bands " + std::to_string(bands) + ", descriptor " + std::to_string(descriptor) +
                             ", row " + std::to_string(bad_row));
                scratch_dir dir;
                frame_run_state run(width, height, bands);
                run.lease = true;
                std::vector<bytes> pixels;
                std::vector<std::string> names = write_leased_frames(dir, width, height, descriptor, &pixels);
                refuse_frame1_late watch;
                watch.bad_row = bad_row;
                const int held = band_reading(bad_row, height, descriptor, bands);
                watch.hold = bands > 2 || held > 0;
                EXPECT_EQ(run.read(names, watch.consumer()), (std::vector<bool>{true, false, true}));
                ASSERT_TRUE(watch.refused);
                if (watch.hold) {
                    EXPECT_TRUE(watch.others_went_on) << "no band went on to the next frame";
                }
                EXPECT_FALSE(run.lost);
                EXPECT_EQ(watch.in_buffers, 0);
                // Rows before the bad one were delivered: by the other bands
                // while it was held, or by its own band in the chunks before,
                // which reads its stored rows upwards.
                unsigned y0, y1;
                band_rows(held, bands, height, &y0, &y1);
                const unsigned band_first = descriptor & 32 ? y0 : height - y1;
                if (watch.hold || bad_row - band_first >= rows_a_chunk(width)) {
                    EXPECT_GT(watch.handed_back, 0);
                }
                sums_finish(run_sums, nullptr);
                EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean({pixels[0], pixels[2]}));
            }
        }
    }
}

// Holds band `held` at its second chunk of frame `held_frame` until the
// other bands have finished the last frame they may run to meanwhile,
// FRAMES_IN_FLIGHT - 1 frames ahead, and wait for the next; band `refuser`
// refuses its second chunk of frame `refused_frame` (of the held frame, once
// the band is held). Notes the farthest frame another band delivered rows of
// before the band was let go. The first chunk handed back by a thread that
// is not the submitting one is held until the other bands have finished
// every frame that may come before the one that takes the slot of the frame
// given up, and wait for that one: whether that frame came while the other
// was being handed back is noted.
struct held_far_behind : watching_sums {
    int bands = 0, held = 0, refuser = 0;
    unsigned held_frame = 0, refused_frame = 0, chunk_rows = 0;
    band_waits waits;
    std::atomic<bool> holding{false}, released{false}, refused{false}, back_held{false}, back_waited{false};
    std::atomic<unsigned> farthest_before_release{0};
    std::atomic<int> handed_back{0}, taking_back{0};
    std::atomic<bool> slot_reused{false}; // a frame came into the slot of the frame given up while it was handed back
    std::atomic<bool> ran_far{false}, in_buffers{false};

    unsigned second_chunk(const tga_layout& l, int band) const
    {
        unsigned y0, y1;
        band_rows(band, bands, l.height, &y0, &y1);
        return (l.top_first ? y0 : l.height - y1) + chunk_rows;
    }
    bool keep(const tga_layout& l, unsigned first, unsigned, const byte* stored, bool take_back) override
    {
        if (in_frame_buffers(stored))
            in_buffers = true;
        const unsigned frame = frame_of(l);
        const int band = band_of(l, first, bands);
        if (take_back) {
            handed_back++;
            taking_back++;
            if (std::this_thread::get_id() != waits.submitter && !back_held.exchange(true))
                back_waited = waits.until_waiting(std::size_t(bands - 1), refused_frame + FRAMES_IN_FLIGHT);
            taking_back--;
            return true;
        }
        if (taking_back > 0 && frame >= refused_frame + FRAMES_IN_FLIGHT)
            slot_reused = true;
        // Before the held band is let go it has not finished the held frame,
        // held or not yet: the others may be that far ahead of it.
        if (band != held && !released) {
            unsigned seen = farthest_before_release;
            while (frame > seen && !farthest_before_release.compare_exchange_weak(seen, frame)) {
            }
        }
        if (band == refuser && frame == refused_frame && first == second_chunk(l, band)) {
            // The held band would not go on to its held chunk of a frame given up.
            if (frame == held_frame) {
                EXPECT_TRUE(wait_for(holding));
            }
            refused = true;
            return false;
        }
        if (band == held && frame == held_frame && first == second_chunk(l, band) && !holding.exchange(true)) {
            ran_far = waits.until_waiting(std::size_t(bands - 1), held_frame + FRAMES_IN_FLIGHT);
            if (refuser != held)
                wait_for(refused);
            released = true;
        }
        return true;
    }
    frame_rows consumer()
    {
        return waits.around(watching_sums::consumer());
    }
};

// Leased frames need no frame buffer, so bands run FRAMES_IN_FLIGHT - 1
// frames ahead of a band held at a seam, and no farther. A frame given up
// meanwhile, the held one (after the held band delivered a chunk of it) or
// one the held band comes to later, is handed back exactly by every band,
// long after the others went on: the frames read whole alone are the
// average. Frame 11 takes the slot of frame 3.
TEST(BandedReader, BandsRunFramesAheadOfAHeldBandWhileAFrameGivenUpWaitsToBeTakenBack)
{
    struct far_case {
        const char* what;
        int bands, held, refuser;
        unsigned refused_frame;
    };
    const far_case cases[] = {
        {"the held frame given up by another band", 4, 2, 0, 1},
        {"a frame after it given up by another band", 4, 1, 3, 3},
        {"a frame after it given up by the held band", 4, 3, 3, 3},
        {"band 1 of 2 held, the caller's band going on", 2, 1, 0, 3},
        {"band 0 of 3 held", 3, 0, 2, 2},
    };
    const unsigned width = 1000, height = 400, frames = FRAMES_IN_FLIGHT + 4, held_frame = 1;
    static_assert(FRAMES_IN_FLIGHT > 2, "the bands run more than one frame ahead");
    for (const far_case& c : cases) {
        for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
            SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(descriptor));
            scratch_dir dir;
            frame_run_state run(width, height, c.bands);
            run.lease = true;
            std::vector<bytes> pixels;
            std::vector<std::string> names = write_leased_frames(dir, width, height, descriptor, &pixels, frames);
            const std::vector<bool> expected = all_whole_but(frames, c.refused_frame);
            const std::vector<bytes> kept = all_but(pixels, c.refused_frame);
            held_far_behind watch;
            watch.bands = c.bands;
            watch.held = c.held;
            watch.refuser = c.refuser;
            watch.held_frame = held_frame;
            watch.refused_frame = c.refused_frame;
            watch.chunk_rows = rows_a_chunk(width);
            std::vector<bool> from_disk;
            EXPECT_EQ(run.read(names, watch.consumer(), TGA_READ_DEFAULT, &from_disk, watch.waits.ahead()), expected);
            EXPECT_TRUE(watch.released);
            // A frame found outside the page cache is read in file order
            // once the frames before it are settled, and one the system
            // grants no lease for waits for a frame buffer: either stops
            // the bands that are ahead.
            if (std::count(from_disk.begin(), from_disk.end(), true) == 0 && !watch.in_buffers) {
                EXPECT_TRUE(watch.ran_far) << "no band ran " << FRAMES_IN_FLIGHT - 1 << " frames ahead";
                // Where only the submitting thread hands chunks back, no
                // other frame can come meanwhile.
                if (watch.back_held) {
                    EXPECT_TRUE(watch.back_waited) << "no band ran ahead of a frame handed back";
                }
                EXPECT_EQ(watch.farthest_before_release, held_frame + FRAMES_IN_FLIGHT - 1) << "how far the bands ran";
            } else {
                std::printf("frames from the disk %d, rows in frame buffers %d: not run ahead\n",
                            int(std::count(from_disk.begin(), from_disk.end(), true)), int(watch.in_buffers));
            }
            EXPECT_GT(watch.handed_back, 0);
            EXPECT_FALSE(watch.slot_reused);
            EXPECT_FALSE(run.lost);
            sums_finish(run_sums, nullptr);
            EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(kept));
        }
    }
}

// Sets the modification time of the files `names` a day back, so that a
// write within the timestamp tick of their opening still moves it.
void age_files(const std::vector<std::string>& names)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 86400, 0}};
    for (const std::string& name : names)
        EXPECT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0) << name;
}

// Writes `pixels` over the pixels of frame file `name` in place, its size kept.
void rewrite_pixels(const std::string& name, std::uint64_t offset, const bytes& pixels)
{
    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(pwrite(fd, pixels.data(), pixels.size(), off_t(offset)), ssize_t(pixels.size()));
    close(fd);
}

// How a lease test's frames are leased: not at all, by the system, or by
// fake_watch, which grants leases without taking any.
enum class leasing { none, system, fake_broken };

void set_leasing(frame_run_state& run, leasing how)
{
    fake_watch::reset();
    run.lease = how != leasing::none;
    run.watch = how == leasing::fake_broken ? &fake_watch::watch : &SYSTEM_FILE_WATCH;
    if (how == leasing::fake_broken)
        fake_watch::lease = fake_watch::BROKEN;
}

// A leased frame given up while a writer waits for its lease is taken back
// exactly: the lease is being broken, but the file cannot change until the
// reader lets go. Only a lease gone with its file's version moved (written
// past the lease-break time) makes the frame lost, also when a single chunk
// was delivered before (stored row 50 is in the second chunk of one band).
TEST(BandedReader, ALeasedFrameGivenUpIsLostOnlyWhenItsFileChanged)
{
    struct lost_case {
        const char* what;
        leasing how;
        bool writer_waits; // a non-blocking open for writing begins the lease's break
        bool moved;        // the file's version moves before the frame is given up
    };
    const lost_case cases[] = {
        {"the lease whole", leasing::system, false, false},
        {"a writer waiting: the lease being broken", leasing::system, true, false},
        {"a lease reported broken, the file as it was", leasing::fake_broken, false, false},
        {"a lease reported broken, the file changed", leasing::fake_broken, false, true},
    };
    const unsigned width = 1000, height = 400;
    for (const lost_case& c : cases)
        for (int bands : {1, 2, 3})
            for (unsigned bad_row : {50u, height - 10}) {
                SCOPED_TRACE(std::string(c.what) + ", bands " + std::to_string(bands) + ", row " +
                             std::to_string(bad_row));
                scratch_dir dir;
                frame_run_state run(width, height, bands);
                set_leasing(run, c.how);
                std::vector<bytes> pixels;
                std::vector<std::string> names = write_leased_frames(dir, width, height, 0, &pixels);
                refuse_frame1_late watch;
                watch.bad_row = bad_row;
                int writer = -2, cause = 0;
                watch.before_refusing = [&] {
                    if (c.writer_waits) {
                        writer = open(names[1].c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        cause = errno;
                    }
                    if (c.moved)
                        fake_watch::moved = fake_watch::inode_of(names[1].c_str());
                };
                EXPECT_EQ(run.read(names, watch.consumer()), (std::vector<bool>{true, false, true}));
                ASSERT_TRUE(watch.refused);
                EXPECT_EQ(run.verdicts[1], VERDICT_REFUSED);
                EXPECT_EQ(run.lost, c.moved);
                if (c.writer_waits) {
                    EXPECT_EQ(writer, -1) << "the open for writing did not wait for the lease";
                    EXPECT_EQ(cause, EAGAIN);
                }
                if (writer >= 0)
                    close(writer);
                if (!c.moved) {
                    sums_finish(run_sums, nullptr);
                    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean({pixels[0], pixels[2]}));
                }
                fake_watch::reset();
            }
}

// Rewrites frame 1 in place with other pixels, or has a writer wait for its
// lease, as soon as its first chunk has been added: the rest of its chunks
// come from the new bytes.
struct rewrite_frame1 : watching_sums {
    std::string path;
    bytes other_pixels;
    bool rewrite = false, writer_waits = false;
    int writer = -2;
    std::atomic<bool> done{false};
    bool keep(const tga_layout& l, unsigned, unsigned, const byte*, bool take_back) override
    {
        if (take_back || frame_of(l) != 1 || done.exchange(true))
            return true;
        if (writer_waits)
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (rewrite)
            rewrite_pixels(path, l.pixel_offset, other_pixels);
        return true;
    }
};

// A frame written to in place between two of its reads is averaged as no
// version of itself: it is given up as changed and taken back. Without a
// lease its bytes are in a frame buffer and go back exactly; with a lease
// found broken its chunks read again are the new ones, so it is lost. A
// lease reported broken while the file stays as it was, and a writer that
// only waits for a real lease, leave the frame whole.
TEST(BandedReader, AFrameRewrittenWhileItIsReadIsGivenUpAsChanged)
{
    struct change_case {
        const char* what;
        leasing how;
        bool rewritten, writer_waits;
        frame_verdict verdict;
        bool lost;
    };
    const change_case cases[] = {
        {"no lease, rewritten", leasing::none, true, false, VERDICT_CHANGED, false},
        {"a lease broken, rewritten", leasing::fake_broken, true, false, VERDICT_CHANGED, true},
        {"a lease reported broken, as it was", leasing::fake_broken, false, false, VERDICT_WHOLE, false},
        {"a lease being broken by a waiting writer", leasing::system, false, true, VERDICT_WHOLE, false},
    };
    const unsigned width = 1000, height = 400;
    for (const change_case& c : cases)
        for (int bands : {1, 3})
            for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
                SCOPED_TRACE(std::string(c.what) + ", bands " + std::to_string(bands) + ", descriptor " +
                             std::to_string(descriptor));
                scratch_dir dir;
                frame_run_state run(width, height, bands);
                set_leasing(run, c.how);
                std::vector<bytes> pixels;
                std::vector<std::string> names = write_leased_frames(dir, width, height, descriptor, &pixels);
                age_files(names);
                rewrite_frame1 watch;
                watch.path = names[1];
                watch.other_pixels = frame_pixels(width, height, 99, values::spread);
                watch.writer_waits = c.writer_waits;
                watch.rewrite = c.rewritten;
                EXPECT_EQ(run.read(names, watch.consumer()),
                          (std::vector<bool>{true, c.verdict == VERDICT_WHOLE, true}));
                EXPECT_TRUE(watch.done);
                EXPECT_EQ(run.verdicts[1], c.verdict);
                EXPECT_EQ(run.lost, c.lost);
                if (c.writer_waits) {
                    EXPECT_EQ(watch.writer, -1) << "the open for writing did not wait for the lease";
                }
                if (watch.writer >= 0)
                    close(watch.writer);
                if (!c.lost) {
                    sums_finish(run_sums, nullptr);
                    std::vector<bytes> kept = {pixels[0], pixels[2]};
                    if (c.verdict == VERDICT_WHOLE)
                        kept.push_back(pixels[1]);
                    EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(kept));
                }
                fake_watch::reset();
            }
}

// A frame that reads short after it was checked (its file cut meanwhile) is
// given up as short, not as refused, leased or not.
TEST(BandedReader, AFrameCutAfterItsCheckIsShortNotRefused)
{
    const unsigned width = 1000, height = 400;
    for (bool lease : {false, true})
        for (int bands : {1, 3}) {
            SCOPED_TRACE(std::string(lease ? "leased" : "not leased") + ", bands " + std::to_string(bands));
            scratch_dir dir;
            frame_run_state run(width, height, bands);
            run.lease = true; // the system is asked for every lease, and grants it or not
            std::vector<bytes> pixels;
            std::vector<std::string> names = write_leased_frames(dir, width, height, 0, &pixels);
            bool cut = false;
            run.watch = &fake_watch::watch;
            fake_watch::reset();
            fake_watch::lease = lease ? fake_watch::WHOLE : fake_watch::REFUSED;
            static std::string to_cut;
            to_cut = names[1];
            // The frame is cut after imageLoad checked it, as it is submitted.
            fake_watch::on_take = [](int fd) {
                struct stat st;
                if (fstat(fd, &st) == 0 && st.st_ino == fake_watch::inode_of(to_cut.c_str())) {
                    EXPECT_EQ(truncate(to_cut.c_str(), 5000), 0);
                }
            };
            EXPECT_EQ(run.read(names, sums_rows(run_sums)), (std::vector<bool>{true, false, true}));
            struct stat st;
            cut = stat(names[1].c_str(), &st) == 0 && st.st_size == 5000;
            EXPECT_TRUE(cut);
            EXPECT_EQ(run.verdicts[1], VERDICT_SHORT);
            EXPECT_FALSE(frames_undecodable(run.reader, 1));
            sums_finish(run_sums, nullptr);
            EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean({pixels[0], pixels[2]}));
            fake_watch::reset();
        }
}

// Holds band `late` in its first chunk of frame 1, after it finished frame
// 0, until frame 0 is done and frame FRAMES_IN_FLIGHT, which takes frame 0's
// slot, has been given up by band `refuser`; band `slow` holds frame 0 back
// until band `late` is held. Band `late` then settles frame 0, read whole,
// while its slot holds a frame given up.
struct late_over_a_reused_slot : watching_sums {
    int bands = 3, late = 1, slow = 2, refuser = 0;
    std::atomic<bool> late_held{false}, refused{false};
    bool keep(const tga_layout& l, unsigned first, unsigned, const byte*, bool take_back) override
    {
        if (take_back)
            return true;
        const unsigned frame = frame_of(l);
        const int band = band_of(l, first, bands);
        if (frame == 0 && band == slow) {
            EXPECT_TRUE(wait_for(late_held));
        } else if (frame == 1 && band == late && !late_held.exchange(true)) {
            EXPECT_TRUE(wait_for(refused));
        } else if (frame == FRAMES_IN_FLIGHT && band == refuser && !refused) {
            refused = true;
            return false;
        }
        return true;
    }
};

TEST(BandedReader, ABandSettlingALeasedFrameWholeAfterItsSlotHoldsAFrameGivenUpLeavesItInTheSums)
{
    const unsigned width = 1000, height = 400, frames = FRAMES_IN_FLIGHT + 2;
    for (std::uint8_t descriptor : {std::uint8_t(0), std::uint8_t(32)}) {
        SCOPED_TRACE("descriptor " + std::to_string(descriptor));
        scratch_dir dir;
        frame_run_state run(width, height, 3);
        run.lease = true;
        std::vector<bytes> pixels;
        std::vector<std::string> names = write_leased_frames(dir, width, height, descriptor, &pixels, frames);
        late_over_a_reused_slot watch;
        EXPECT_EQ(run.read(names, watch.consumer()), all_whole_but(frames, FRAMES_IN_FLIGHT));
        EXPECT_TRUE(watch.late_held);
        EXPECT_TRUE(watch.refused);
        EXPECT_FALSE(run.lost);
        sums_finish(run_sums, nullptr);
        EXPECT_EQ(bytes(canvas, canvas + 3 * canvas_pixels()), rounded_mean(all_but(pixels, FRAMES_IN_FLIGHT)));
    }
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
    bool keep(const tga_layout& l, unsigned first, unsigned, const byte*, bool take_back) override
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
