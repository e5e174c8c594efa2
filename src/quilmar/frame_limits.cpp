/*
 * Counts averaged frames against their sums' limits and keeps the layout of one that did not fit,
 * for the closing message.
 */
#include "quilmar/frame_limits.h"

#include <cstdio>

#include "sums/average.h"
#include "tga/tga_info.h"

bool limits_count(frame_limits* limits, const frame_layout& l)
{
    if (!average_count(l)) {
        limits->past = true;
        limits->layout = l;
    }
    // Once past is set, later frames get false too, even if their own sums have room.
    return !limits->past;
}

void limits_report(const frame_limits& limits, const char* path)
{
    std::printf("\nMore than %d frames %s alpha: %s was not written.\n", average_limit(limits.layout),
                limits.layout.alpha ? "with" : "without", tga_printableName(path));
}
