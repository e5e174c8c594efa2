// In process: a frame taken back whole (submitted with its layout's
// take_back), as a window takes back the frame that leaves it, through the
// run's consumer into the run's sums, while the frame that enters is added:
// one band is held inside the take-back until another band has added rows of
// the later frame. The sums then hold exactly the frames the window holds;
// a take-back that is itself given up adds back what it had taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture/band_seams.h"
#include "fixture/canvas_scope.h"
#include "fixture/fake_watch.h"
#include "fixture/run_binary.h"
#include "fixture/tga_bytes.h"
#include "frames/frame_reader.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/image_load.h"
#include "sums/average.h"

namespace {

// Frame k of the test carries an identification field of k bytes, so that
// its layout tells it apart.
unsigned frame_of(const frame_layout& l)
{
    return unsigned(l.pixel_offset - 18);
}

// The run's sums, canvas, frame buffer, scratch and pool for frames of
// `width` x `height` on `bands` bands, released again when it goes.
struct summing_run {
    canvas_scope on;
    bool ready = false;
    summing_run(unsigned width, unsigned height, int bands)
        : on(width, height, static_cast<byte*>(std::calloc(std::size_t(width) * height, 4)))
    {
        image = static_cast<byte*>(std::calloc(std::size_t(width) * height, 4));
        ready = average_allocate(buffers_canvas(), false, false) == 1
            && scratch_allocate(width, frames_threads(bands)) == 1;
        bands_start(frames_threads(bands));
    }
    ~summing_run()
    {
        bands_stop();
        scratch_release();
        average_release();
        std::free(image);
        std::free(canvas);
        image = nullptr;
    }
};

// Hands everything on to into_average. Band `held` waits in its first
// chunk of the take-back until another band has delivered rows of frame
// `later`; band `refuser`, when not -1, refuses its second chunk of the
// take-back once the held band is held, so that the take-back is given up
// after rows of it were taken.
struct held_takeBack {
    int bands = 0, held = 0, refuser = -1;
    unsigned later = 0;
    std::atomic<bool> holding{false}, later_added{false}, held_past_later{false};
    std::atomic<int> refuser_chunks{0}, handed_back{0};

    static bool rows(void* self, const frame_layout& l, unsigned first, unsigned count, const byte* stored,
                     bool back)
    {
        held_takeBack& h = *static_cast<held_takeBack*>(self);
        const int band = band_of(l, first, h.bands);
        if (l.take_back && back)
            h.handed_back++;
        if (l.take_back && !back && band == h.refuser && h.refuser_chunks++ == 1) {
            EXPECT_TRUE(wait_for(h.holding));
            return false;
        }
        if (l.take_back && !back && band == h.held && !h.holding.exchange(true))
            h.held_past_later = wait_for(h.later_added);
        if (!l.take_back && frame_of(l) == h.later && band != h.held)
            h.later_added = true;
        return into_average.rows(into_average.context, l, first, count, stored, back);
    }
    static void begin(void*, const frame_layout& l)
    {
        into_average.begin(into_average.context, l);
    }
    static void band_done(void*, int band, int band_count)
    {
        into_average.band_done(into_average.context, band, band_count);
    }
    frame_rows consumer()
    {
        return {begin, rows, band_done, this};
    }
};

} // namespace

// Frames 0, 1 and 2 are added, frame 0 is taken back while frame 3 is added,
// band `held` waiting inside the take-back for frame 3's rows from another
// band. Each case under leases (chunks read again for the take-back) and in
// frame buffers.
TEST(WindowTakeBack, ABandHeldInATakeBackWhileALaterFrameIsAddedLeavesTheWindowsSums)
{
    struct seam_case {
        const char* what;
        int bands, held, refuser;
    };
    const seam_case cases[] = {
        {"band 1 of 3 held", 3, 1, -1},
        {"band 0 of 3 held", 3, 0, -1},
        {"band 1 of 2 held, the caller's band going on", 2, 1, -1},
        {"the take-back given up by another band while one is held", 3, 2, 0},
    };
    const unsigned width = 1000, height = 300, later = 3;
    for (const seam_case& c : cases)
        for (bool lease : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (lease ? ", leased" : ", in frame buffers"));
            scratch_dir dir;
            summing_run run(width, height, c.bands);
            ASSERT_TRUE(run.ready);
            std::vector<bytes> pixels;
            std::vector<std::string> names;
            for (unsigned k = 0; k <= later; k++) {
                pixels.push_back(varied_pixels(width, height, 7 * k + 1));
                tga_frame_fields f = frame(width, height, pixels.back(), k % 2 ? 0 : 32);
                f.id = std::string(k, 'i');
                std::string name = "f";
                name += std::to_string(k);
                names.push_back(dir.file(name + ".tga"));
                write_file(names.back(), tga_file(f));
            }
            held_takeBack h;
            h.bands = c.bands;
            h.held = c.held;
            h.refuser = c.refuser;
            h.later = later;
            frame_reader* const reader =
                frames_start({{image, canvas}, nullptr, lease, &SYSTEM_FILE_WATCH}, h.consumer());
            static image_found found;
            // The order of a window of 3 moving from frames 0-2 to 1-3.
            const struct {
                unsigned frame;
                bool back;
            } submitted[] = {{0, false}, {1, false}, {2, false}, {0, true}, {later, false}};
            std::vector<unsigned> numbers;
            for (const auto& s : submitted) {
                ASSERT_EQ(imageLoad(names[s.frame].c_str(), TGA_READ_DEFAULT, &found), IMAGE_ACCEPTED);
                found.file.layout.take_back = s.back;
                numbers.push_back(frames_submit(reader, found.file));
            }
            std::vector<bool> whole;
            for (unsigned n : numbers) {
                bool w = false;
                EXPECT_TRUE(frames_done(reader, n, true, &w));
                whole.push_back(w);
            }
            frames_stop(reader);
            EXPECT_FALSE(frames_lost(reader));
            EXPECT_TRUE(h.held_past_later) << "the held band did not see frame " << later << " added";
            const bool given_up = c.refuser >= 0;
            EXPECT_EQ(whole, (std::vector<bool>{true, true, true, !given_up, true}));
            if (given_up) {
                EXPECT_GT(h.handed_back, 0);
            }
            for (std::size_t i = 0; i < numbers.size(); i++) {
                if (whole[i] && !submitted[i].back) {
                    EXPECT_EQ(average_count(frame_layoutOf(tga_layout{})), 1);
                }
            }
            if (!given_up)
                average_uncount(frame_layoutOf(tga_layout{}));
            average_finish();
            const std::vector<bytes> kept = given_up ? pixels : std::vector<bytes>(pixels.begin() + 1, pixels.end());
            EXPECT_EQ(average_counted(), int(kept.size()));
            EXPECT_EQ(bytes(canvas, canvas + 3 * std::size_t(width) * height), rounded_mean(kept));
        }
}

// A frame whose file is found changed once its take-back has been read is
// never taken out of the sums in part. In frame buffers its take-back is
// given up, handing back every row it had taken, and the sums still hold it;
// under a lease that the system reports broken its rows are read again to be
// handed back, and the file no longer being the one added, the reader says
// the frame is lost, which ends a window's run.
TEST(WindowTakeBack, ATakeBackWhoseFileChangedWhileReadIsGivenUpOrLost)
{
    struct change_case {
        const char* what;
        bool lease;
        fake_watch::lease_answer answer;
        bool lost;
    };
    const change_case cases[] = {
        {"in frame buffers", false, fake_watch::REFUSED, false},
        {"under a lease reported broken", true, fake_watch::BROKEN, true},
    };
    const unsigned width = 600, height = 200, bands = 3;
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_watch::reset();
        scratch_dir dir;
        summing_run run(width, height, bands);
        ASSERT_TRUE(run.ready);
        std::vector<bytes> pixels;
        std::vector<std::string> names;
        for (unsigned k = 0; k < 4; k++) {
            pixels.push_back(varied_pixels(width, height, 5 * k + 2));
            std::string name = "f";
            name += std::to_string(k);
            names.push_back(dir.file(name + ".tga"));
            write_file(names.back(), tga_file(frame(width, height, pixels.back(), 0)));
        }
        fake_watch::lease = c.answer;
        frame_reader* const reader = frames_start({{image, canvas}, nullptr, c.lease, &fake_watch::watch}, into_average);
        static image_found found;
        for (unsigned k = 0; k < 3; k++) {
            ASSERT_EQ(imageLoad(names[k].c_str(), TGA_READ_DEFAULT, &found), IMAGE_ACCEPTED);
            bool whole = false;
            EXPECT_TRUE(frames_done(reader, frames_submit(reader, found.file), true, &whole));
            EXPECT_TRUE(whole);
            EXPECT_EQ(average_count(frame_layoutOf(tga_layout{})), 1);
        }
        // Frame 0 reads as another version from here on: after its add,
        // before the last read of its take-back.
        fake_watch::moved = fake_watch::inode_of(names[0].c_str());
        ASSERT_EQ(imageLoad(names[0].c_str(), TGA_READ_DEFAULT, &found), IMAGE_ACCEPTED);
        found.file.layout.take_back = true;
        const unsigned back = frames_submit(reader, found.file);
        ASSERT_EQ(imageLoad(names[3].c_str(), TGA_READ_DEFAULT, &found), IMAGE_ACCEPTED);
        const unsigned entering = frames_submit(reader, found.file);
        bool back_whole = true, entering_whole = false;
        EXPECT_TRUE(frames_done(reader, back, true, &back_whole));
        EXPECT_TRUE(frames_done(reader, entering, true, &entering_whole));
        frames_stop(reader);
        EXPECT_FALSE(back_whole) << "a take-back of a changed file was kept";
        EXPECT_TRUE(entering_whole);
        EXPECT_EQ(frames_lost(reader), c.lost);
        if (!c.lost) {
            EXPECT_EQ(average_count(frame_layoutOf(tga_layout{})), 1);
            average_finish();
            EXPECT_EQ(average_counted(), 4);
            EXPECT_EQ(bytes(canvas, canvas + 3 * std::size_t(width) * height), rounded_mean(pixels));
        }
        fake_watch::reset();
    }
}
