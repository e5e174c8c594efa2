/*
 * Routes each frame by its layout's alpha flag to the wide or the opaque sums, and counts and
 * limits it by the same choice. Rows pass through into_average first, then average_count counts
 * the frame, and average_finish runs last. The answer of linear_allocated must not change in
 * between, since it is asked anew at each call.
 */
#include "quilmar/average.h"

#include "quilmar/accumulate.h"
#include "quilmar/linear_sums.h"
#include "quilmar/wide_sums.h"

namespace {

// The sums of frames without alpha.
const frame_rows& opaque_sums()
{
    return linear_allocated() ? into_linear : into_sums;
}

const frame_rows& sums_for(const tga_layout& l)
{
    return l.alpha ? into_wide : opaque_sums();
}

void begin(void*, const tga_layout& l)
{
    const frame_rows& into = sums_for(l);
    into.begin(into.context, l);
}

bool rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    const frame_rows& into = sums_for(l);
    return into.rows(into.context, l, first, count, stored, take_back);
}

// Both sums carry their bands as the frames pass, whichever sums the frames
// went into.
void band_done(void*, int band, int band_count)
{
    const frame_rows& opaque = opaque_sums();
    opaque.band_done(opaque.context, band, band_count);
    into_wide.band_done(into_wide.context, band, band_count);
}

} // namespace

const frame_rows into_average = {begin, rows, band_done, nullptr};

int average_count(const tga_layout& l)
{
    if (l.alpha)
        return wide_average();
    return linear_allocated() ? linear_average() : imageAverage();
}

int average_limit(const tga_layout& l)
{
    if (l.alpha)
        return int(WIDE_FRAMES_MAX);
    return linear_allocated() ? int(LINEAR_FRAMES_MAX) : int(SUMS_FRAMES_MAX);
}

int average_frames()
{
    // average_count puts a frame in just one of these three counts.
    return frames_averaged() + linear_frames() + wide_frames();
}

int average_hasAlpha()
{
    return wide_frames() > 0;
}

void average_finish()
{
    // One frame with alpha is enough: wide_finish then takes in the opaque sums too, so this test
    // comes before the linear one.
    if (average_hasAlpha())
        wide_finish();
    else if (linear_allocated())
        linear_finish();
    else
        canvasFinish();
}
