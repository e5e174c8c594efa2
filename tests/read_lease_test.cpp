// Frames read under read leases. In this process, through the banded
// reader: leased frames are read into the bands' scratch and average
// exactly, and one given up is read again and handed back, or found lost
// only when its file changed. Runs of the program while other programs open
// its frames for writing, and the signal a lease's break sends: no such open
// ever ends or spoils a run. Colour-mapped frames read under leases keep
// their own maps however far the bands run ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture/banded_run.h"
#include "fixture/fake_watch.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "fixture/tga_kinds.h"
#include "platform/read_lease.h"
#include "quilmar/run_summary.h"

namespace {

std::string run_frame_name(unsigned i)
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
        names.push_back(dir.file(run_frame_name(i)));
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
        // The run starts once the writer has gone through every frame, so
        // that its opens overlap the run however the threads are scheduled.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (opens < long(frames) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        const long before = opens;
        ASSERT_GE(before, long(frames)) << "the writer never went through the frames";
        run_options o;
        o.env.push_back(threads);
        const run_result r = run_quilmar(dir.path, {}, o);
        const long during = opens - before;
        stop = true;
        writer.join();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir.file("quilmar.tga")), expected);
        EXPECT_GT(during, 0) << "no lease was broken while the run read";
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
        write_file(dir.file(run_frame_name(i)), tga_kind_file(k));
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

// --- the banded reader under leases -------------------------------------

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
    bool keep(const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back) override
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
    frame_layout l{};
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

    unsigned second_chunk(const frame_layout& l, int band) const
    {
        unsigned y0, y1;
        band_rows(band, bands, l.height, &y0, &y1);
        return (l.top_first ? y0 : l.height - y1) + chunk_rows;
    }
    bool keep(const frame_layout& l, unsigned first, unsigned, const byte* stored, bool take_back) override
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
    bool keep(const frame_layout& l, unsigned, unsigned, const byte*, bool take_back) override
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
    bool keep(const frame_layout& l, unsigned first, unsigned, const byte*, bool take_back) override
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
