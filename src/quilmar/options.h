// The command line.
#pragma once

// The option flags: 0 by default, 1 when "-bf", "-tf" or "-gray" was given;
// the post-filter stage runs what they ask for.
extern int arg_bilinear;
extern int arg_trilinear;
extern int arg_gray;

// What the command line asks for beyond the filter flags.
struct options {
    int help;   // "-?" was given: stop after the start-up report
    int munged; // arguments were given but none chose a filter: show the help
};

// Scans argv[1..argc-1] for "-?", "-bf", "-tf" and "-gray", compared exactly
// and case-sensitively; sets arg_bilinear, arg_trilinear and arg_gray; other
// arguments are ignored.
options read_options(int argc, const char* const* argv);

// Prints the help screen.
void helpme();
