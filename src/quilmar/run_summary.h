// What the frame run tells the user at its end about the frames it skipped.
#pragma once

#include <cstddef>

#include "quilmar/image_load.h"

struct run_tally {
    int listed;
    int averaged;
    int skipped[SKIP_CHANGED + 1]; // by frame_skip
    // Frames refused under the default reading whose header -any accepts at
    // the canvas size, and what they are.
    int any_would;
    bool run_length, alpha, mapped, grey, sixteen_bit;
};

// An empty tally.
run_tally tally_start();

// Counts one listed frame with outcome `skip`; `h` is its header when it was
// read whole (for SKIP_FORMAT), else nullptr.
void tally_frame(run_tally* t, frame_skip skip, const tga_header* h, tga_reading reading);

// When frames were skipped, prints the line saying how many of the listed
// frames were averaged and why the others were skipped, for example
// "7 of 16 frames averaged; skipped: 8 of another size, 1 cut short.\n".
// Straight to standard output: the end of a run allocates nothing.
void tally_printSkippedLine(const run_tally& t);

// When frames were refused that -any averages, prints the line saying so,
// for example "9 frames are run-length encoded or have alpha: quilmar -any
// averages them.\n".
void tally_printAnyLine(const run_tally& t);

// When `png_files` PNG files were left out (no -png), prints the line saying
// so: "N files are PNG: quilmar -png averages them.\n" ("1 file is PNG:
// quilmar -png averages it.\n").
void tally_printPngLine(std::size_t png_files);
