/*
 * Sends each frame's rows to one of up to three sums, counts the frame there, and makes one
 * average from the sums that hold frames. All state is one static object. The sums are picked
 * afresh from the layout at begin, rows, count and uncount, so a frame must keep its kind between
 * these calls. Allocation comes before the first frame.
 */
#include "sums/average.h"

namespace {

run_sums the_sums;

// The sums of a frame are chosen by its kind alone (frame_kind), as the
// batch's readers of frames before their begin rely on.
sums& sums_for(const frame_layout& l)
{
    const int kind = frame_kind(l);
    // Allocated unit sums take every kind but 0, so with_alpha stays empty while they exist.
    if (the_sums.in_units.memory && kind != 0)
        return the_sums.in_units;
    return kind & FRAME_KIND_ALPHA ? the_sums.with_alpha : the_sums.opaque;
}

void begin(void*, const frame_layout& l)
{
    const frame_rows into = sums_rows(sums_for(l));
    into.begin(into.context, l);
}

bool rows(void*, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    const frame_rows into = sums_rows(sums_for(l));
    // The two flags cancel: for a frame laid out to be taken back, rows arriving with false are
    // subtracted (false != true), and rows handed back with true are added again.
    return into.rows(into.context, l, first, count, stored, take_back != l.take_back);
}

// Both sums carry their bands as the frames pass, whichever sums the frames
// went into.
void band_done(void*, int band, int band_count)
{
    for (sums* s : {&the_sums.opaque, &the_sums.with_alpha, &the_sums.in_units}) {
        if (!s->memory)
            continue;
        const frame_rows into = sums_rows(*s);
        into.band_done(into.context, band, band_count);
    }
}

} // namespace

const frame_rows into_average = {begin, rows, band_done, nullptr};

int average_allocate(const canvas_view* view, bool in_linear_light, bool with_alpha, bool in_units)
{
    average_release();
    if (!sums_allocate(the_sums.opaque, sums_kindFor(false, in_linear_light), view))
        return 0;
    // On failure the opaque sums stay allocated until the next average_release.
    if (in_units)
        return sums_allocate(the_sums.in_units, sums_kindFor(true, in_linear_light, true), view);
    return !with_alpha || sums_allocate(the_sums.with_alpha, sums_kindFor(true, in_linear_light), view);
}

void average_release()
{
    the_sums.units_with_alpha = 0;
    sums_release(the_sums.in_units);
    sums_release(the_sums.with_alpha);
    sums_release(the_sums.opaque);
}

void average_reset()
{
    the_sums.units_with_alpha = 0;
    for (sums* s : {&the_sums.opaque, &the_sums.with_alpha, &the_sums.in_units})
        sums_reset(*s);
}

run_sums& average_sums()
{
    return the_sums;
}

int imageAverage()
{
    return sums_count(the_sums.opaque);
}

int average_count(const frame_layout& l)
{
    sums& s = sums_for(l);
    // in_units also takes 16-bit frames without alpha, so its own count cannot tell whether the
    // result has alpha.
    if (&s == &the_sums.in_units && l.alpha)
        the_sums.units_with_alpha++;
    return &s == &the_sums.opaque ? imageAverage() : sums_count(s);
}

void average_uncount(const frame_layout& l)
{
    sums& s = sums_for(l);
    if (&s == &the_sums.in_units && l.alpha)
        the_sums.units_with_alpha--;
    sums_uncount(s);
}

int average_limit(const frame_layout& l)
{
    const sums& s = sums_for(l);
    // Sums without a kind yet answer with the limit of the kind for l.alpha outside linear light.
    return (s.kind ? *s.kind : sums_kindFor(l.alpha, false)).frames_max;
}

int average_counted()
{
    return sums_counted(the_sums.opaque) + sums_counted(the_sums.with_alpha) + sums_counted(the_sums.in_units);
}

int average_hasAlpha()
{
    return sums_counted(the_sums.with_alpha) > 0 || the_sums.units_with_alpha > 0;
}

namespace {

// The sums that hold the run's average, and the opaque ones they take in.
struct finishing_sums {
    const sums* s;
    const sums* opaque;
};

finishing_sums finishing()
{
    // One frame in units is enough to finish there, taking in the opaque frames; 5 opaque frames
    // and none in units finish as opaque alone.
    if (sums_counted(the_sums.in_units) > 0)
        return {&the_sums.in_units, &the_sums.opaque};
    if (average_hasAlpha())
        return {&the_sums.with_alpha, &the_sums.opaque};
    return {&the_sums.opaque, nullptr};
}

} // namespace

void average_finish()
{
    const finishing_sums f = finishing();
    sums_finish(*f.s, f.opaque);
}

exact_scale average_exactScale()
{
    return {std::uint64_t(average_counted()), finishing().s->kind->alpha_unit};
}

void average_exact(std::size_t at, std::size_t n, exact_pixel* out)
{
    const finishing_sums f = finishing();
    sums_exact(*f.s, f.opaque, at, n, out);
}
