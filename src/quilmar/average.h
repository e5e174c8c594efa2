// Where the frames' rows go and how the average is finished: frames with
// alpha into the wide sums (wide_sums.h), all others into the 16-bit sums
// (accumulate.h), which keep the fast path of plain 24-bit rows, or, when the
// run averages in linear light (linear_allocated), into the linear sums
// (linear_sums.h).
#pragma once

#include "frames/frame_reader.h"

// The consumer that hands the rows of a frame with alpha (layout.alpha) to
// into_wide and those of every other frame to into_sums (into_linear in
// linear light).
extern const frame_rows into_average;

// Counts the frame of layout `l` whose rows into_average has just received
// whole, in the sums it went into. Returns 1, or 0 when that makes more
// frames than those sums hold exactly (average_limit).
int average_count(const tga_layout& l);

// The frame-count limit of the sums that frames of layout `l` go into.
int average_limit(const tga_layout& l);

// The number of frames counted, in both sums.
int average_frames();

// 1 when a frame with alpha was counted: the result has alpha.
int average_hasAlpha();

// Stores the average into canvas, and when it has alpha the averaged alpha
// into canvas_alpha(): the rounded mean of the 16-bit sums when no frame had
// alpha (canvasFinish, or linear_finish in linear light), else the
// alpha-weighted mean of both (wide_finish).
// At least one frame has been counted.
void average_finish();
