// Post-filters: in-place passes over the finished average in canvas.
#pragma once

// The option flags: 0 by default, 1 when "-bf", "-tf" or "-gray" was given.
extern int arg_bilinear;
extern int arg_trilinear;
extern int arg_gray;

// Runs the passes the flags ask for, always in the order bilinear,
// trilinear, gray, each announced on standard output after it has run.
void post_filterStage();
