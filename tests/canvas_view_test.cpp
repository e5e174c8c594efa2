// The canvas as the sums are handed it: the buffers they fault in and finish
// into are the view's, whatever the process-wide canvas is.
#include <gtest/gtest.h>

#include <string>

#include "fixture/canvas_scope.h"
#include "fixture/tga_bytes.h"
#include "frames/canvas_view.h"
#include "frames/frame_layout.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "sums/average.h"
#include "sums/sums.h"
#include "tga/tga.h"

namespace {

// The run's sums are allocated before image: the view they hold must still
// come to name it, and canvas, at the canvas size.
TEST(CanvasView, TheRunsSumsSeeTheBuffersAllocatedAfterThem)
{
    struct run_case {
        const char* what;
        tga_reading reading;
        bool png;
    } cases[] = {{"default", TGA_READ_DEFAULT, false}, {"-any", TGA_READ_ANY, false}, {"-png", TGA_READ_DEFAULT, true}};
    const canvas_scope on(37, 11);
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        ASSERT_EQ(buffers_allocate(1ull << 30, c.reading, false, c.png), 1);
        testing::internal::GetCapturedStdout();
        int seen = 0;
        for (const sums* s : {&average_sums().opaque, &average_sums().with_alpha, &average_sums().in_units}) {
            if (!s->memory)
                continue;
            seen++;
            ASSERT_NE(s->view, nullptr);
            EXPECT_EQ(s->view->width, 37u);
            EXPECT_EQ(s->view->height, 11u);
            EXPECT_EQ(s->view->result, canvas);
            EXPECT_EQ(s->view->frame, image);
            EXPECT_NE(image, nullptr);
        }
        EXPECT_EQ(seen, c.reading == TGA_READ_ANY || c.png ? 2 : 1);
        buffers_release();
    }
}

// Sums given a canvas of their own finish into it, of its size, and leave
// the process-wide canvas, of another size, as it was.
TEST(CanvasView, SumsFinishIntoTheViewTheyWereGiven)
{
    const unsigned w = 5, h = 3;
    bytes process_canvas(4 * 9 * 9, 7);
    const canvas_scope on(9, 9, process_canvas.data());
    bytes result(4 * w * h, 0), frame(4 * w * h, 0);
    const canvas_view mine = {w, h, result.data(), frame.data()};
    tga_header hd = {};
    hd.ImageTypeCode = 2;
    hd.ImagePixelSize = 24;
    hd.ImageDescriptorByte = 32;
    hd.Width = word(w);
    hd.Height = word(h);
    const frame_layout l = frame_layoutOf(tga_layoutOf(&hd, TGA_READ_DEFAULT));
    bytes stored(3 * w * h);
    for (std::size_t i = 0; i < stored.size(); i++)
        stored[i] = byte(i * 29 + 3);
    bands_start(2);
    sums s;
    ASSERT_EQ(sums_allocate(s, SUMS_BYTES, &mine), 1);
    const frame_rows into = sums_rows(s);
    for (int f = 0; f < 2; f++) {
        into.begin(into.context, l);
        ASSERT_TRUE(into.rows(into.context, l, 0, h, stored.data(), false));
        for (int band = 0; band < 2; band++)
            into.band_done(into.context, band, 2);
        sums_count(s);
    }
    sums_finish(s, nullptr);
    bands_stop();
    sums_release(s);
    EXPECT_EQ(bytes(result.begin(), result.begin() + stored.size()), stored);
    EXPECT_EQ(bytes(result.begin() + stored.size(), result.end()), bytes(result.size() - stored.size(), 0));
    EXPECT_EQ(process_canvas, bytes(4 * 9 * 9, 7));
}

} // namespace
