// The frame limits of the sums: a run that averages more frames than the
// sums they go into hold exactly ends without a result.
#pragma once

#include "frames/frame_layout.h"

struct frame_limits {
    bool past = false; // a frame counted made more than its sums hold
    frame_layout layout; // that frame's layout
};

// Counts a frame of layout `l` whose rows the sums have received whole
// (average_count). Returns false once a frame is past its sums' limit.
bool limits_count(frame_limits* limits, const frame_layout& l);

// Prints the end of a run past the limits: "More than N frames with|without
// alpha: PATH was not written." after a blank line.
void limits_report(const frame_limits& limits, const char* path);
