// The canvas fixture of the in-process tests: the size and the buffer it
// sets hold while it lives and are put back as they were when it ends, also
// when scopes nest.
#include <gtest/gtest.h>

#include "fixture/canvas_scope.h"

namespace {

void expect_canvas(unsigned width, unsigned height, const byte* pixels)
{
    EXPECT_EQ(canvas_tgah.Width, width);
    EXPECT_EQ(canvas_tgah.Height, height);
    EXPECT_EQ(canvas, pixels);
}

TEST(CanvasScope, SetsTheCanvasWhileItLivesAndPutsBackWhatWasThere)
{
    byte outer_pixels[4 * 3 * 2] = {}, inner_pixels[4 * 5 * 7] = {};
    expect_canvas(0, 0, nullptr);
    {
        const canvas_scope outer(3, 2, outer_pixels);
        expect_canvas(3, 2, outer_pixels);
        EXPECT_EQ(canvas_pixels(), 6u);
        canvas_tgah.ImageTypeCode = 2;
        {
            const canvas_scope inner(5, 7, inner_pixels);
            expect_canvas(5, 7, inner_pixels);
            EXPECT_EQ(canvas_tgah.ImageTypeCode, 0) << "the rest of the header is not reset";
        }
        expect_canvas(3, 2, outer_pixels);
        EXPECT_EQ(canvas_tgah.ImageTypeCode, 2);
        {
            const canvas_scope size_only(65535, 1);
            expect_canvas(65535, 1, outer_pixels);
        }
        expect_canvas(3, 2, outer_pixels);
    }
    expect_canvas(0, 0, nullptr);
    EXPECT_EQ(canvas_tgah.ImageTypeCode, 0);
}

} // namespace
