// The command line.
#pragma once

// The option flags: 0 by default, 1 when "-bf", "-tf" or "-gray" was given;
// the post-filter stage runs what they ask for. arg_any: 1 when "-any" was
// given, to read every kind of frame (TGA_READ_ANY), not only uncompressed
// 24-bit ones. arg_linear: 1 when "-linear" was given, to average in linear
// light (linear_light.h).
extern int arg_bilinear;
extern int arg_trilinear;
extern int arg_gray;
extern int arg_any;
extern int arg_linear;
// arg_png: 1 when "-png" was given, to take PNG frames too (png_frame.h).
extern int arg_png;

// What the command line asks for beyond the filter flags.
struct options {
    int help;   // "-?" was given: stop after the start-up report
    int munged; // arguments were given but none chose a filter: show the help
    // The argument after the last "-o": the file to write in the place of
    // quilmar.tga; nullptr without "-o".
    const char* output;
    int output_missing; // the last "-o" had no argument, or an empty one
    // The argument after the last "-depth", "" when it had none; nullptr
    // without "-depth".
    const char* depth;
    // The arguments after the last "-group", "-shutter" and "-window" (""
    // when none followed); nullptr without them.
    const char* group;
    const char* shutter;
    const char* window;
};

// Scans argv[1..argc-1] for "-?", "-bf", "-tf", "-gray", "-any", "-linear",
// "-png", "-o", "-depth", "-group", "-shutter" and "-window", compared exactly and case-sensitively; sets arg_bilinear,
// arg_trilinear, arg_gray, arg_any, arg_linear and arg_png; every option but "-?"
// clears munged. The argument after "-o" is its file name, whatever it
// holds, and never an option itself; so is the argument after "-depth",
// "-group", "-shutter" and "-window". Other arguments are ignored.
options read_options(int argc, const char* const* argv);

// Prints the help screen.
void helpme();
