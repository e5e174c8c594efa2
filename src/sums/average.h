// The run's sums, where the frames' rows go and how the average is finished.
// Every run has the sums of frames without alpha, the opaque sums: the 16-bit
// sums (SUMS_BYTES), which keep the fast path of plain 24-bit rows, or in
// linear light the sums of L (SUMS_LINEAR). A run that reads any frame
// (-any) also has the sums of frames with alpha (SUMS_ALPHA, or
// SUMS_ALPHA_LINEAR in linear light). A run that reads PNG frames (-png) has
// the sums in 16-bit units (SUMS_WIDE, SUMS_WIDE_LINEAR) in place of those:
// every frame with alpha and every frame of 16-bit samples goes into them,
// and 8-bit frames without alpha still into the opaque sums.
#pragma once

#include <cstdint>

#include "frames/frame_rows.h"
#include "sums/sums.h"

struct run_sums {
    sums opaque;     // the frames without alpha
    sums with_alpha; // the frames with alpha; allocated only under -any without -png
    sums in_units;   // frames with alpha or 16-bit samples; allocated only under -png
    int units_with_alpha; // frames with alpha counted into in_units
};

// Allocates the run's sums for the pixels of `view` (sums_allocate), touching
// none of their memory: the opaque sums of the kind for `in_linear_light`, and with
// `with_alpha` the alpha sums, or with `in_units` the sums in 16-bit units
// instead. Returns 0 when the memory cannot be had.
int average_allocate(const canvas_view* view, bool in_linear_light, bool with_alpha, bool in_units = false);

// Frees them.
void average_release();

// Resets all the run's sums (sums_reset): the sums of the next frames.
void average_reset();

// The run's sums, for checks.
run_sums& average_sums();

// The consumer that hands the rows of a frame with alpha (layout.alpha) or
// of 16-bit samples to the sums in units when there are any, else those of a
// frame with alpha to the alpha sums, and the rest to the opaque sums; every
// frame's band_done goes to both, which carry on every frame. The rows of a
// frame laid out with take_back are taken back, and those it hands back
// added again.
extern const frame_rows into_average;

// Counts one frame without alpha into the run's opaque sums (sums_count):
// the frame whose rows into_average has just received whole. It adds
// nothing, since the rows were added as they were read; the average is made
// once, by average_finish. Returns 1, or 0 when that makes more frames than
// those sums hold exactly.
int imageAverage();

// Counts the frame of layout `l` whose rows into_average has just received
// whole, in the sums it went into. Returns 1, or 0 when that makes more
// frames than those sums hold exactly (average_limit).
int average_count(const frame_layout& l);

// Forgets one frame of layout `l` counted by average_count, whose rows
// are being taken back (a frame submitted with l.take_back).
void average_uncount(const frame_layout& l);

// The frame-count limit of the sums that frames of layout `l` go into.
int average_limit(const frame_layout& l);

// The frames counted by average_count, in all the run's sums.
int average_counted();

// 1 when a frame with alpha was counted: the result has alpha.
int average_hasAlpha();

// Stores the average into the view's result, and when it has alpha the
// averaged alpha into its result_alpha(): the mean of the opaque sums when no frame had alpha,
// else the alpha-weighted mean of both (the alpha kind's finish, given the
// opaque sums), or, when frames went into the sums in units, the mean of
// those and the opaque sums, by their alpha. At least one frame has been
// counted.
void average_finish();

// The sums that average_finish finishes, and what their weights count in:
// average_exact(at, n, out) gives the exact mean of canvas pixels [at, at +
// n) (exact_pixel) without rounding, for results of more than 8 bits. At
// least one frame has been counted.
exact_scale average_exactScale();
void average_exact(std::size_t at, std::size_t n, exact_pixel* out);
