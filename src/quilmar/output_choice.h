// What the result file is: its format, told by -o's extension, and its
// bits a sample (-depth).
#pragma once

#include "output/result_format.h"
#include "quilmar/options.h"

struct output_choice {
    result_format format; // RESULT_TGA without -o
    // Bits a sample: 8 for .tga and by default for .png, 16 for .png with
    // -depth 16 and by default for .exr (half), 32 for .exr floats.
    int depth;
};

// The result `o` asks for, given whether a filter (-bf, -tf, -gray) was
// asked for too. Returns 1 with *choice filled, or prints one line saying
// what the command line may ask instead and returns 0: an extension other
// than .tga, .png or .exr (or none), a format this build does not write, a
// -depth the format does not take (any with .tga or without -o), a filter
// with .exr.
int output_choose(const options& o, bool filters, output_choice* choice);
