// The kinds of result file, told by the output path's extension.
#pragma once

enum result_format { RESULT_UNKNOWN, RESULT_TGA, RESULT_PNG, RESULT_EXR };

// The format `path`'s extension names in any letter case: ".tga", ".png" or
// ".exr" after the last '.' of its last component; RESULT_UNKNOWN for any
// other extension and for a name without one (a leading '.' starts no
// extension: ".png" alone is a hidden file's name).
result_format result_formatOf(const char* path);

// Whether this build writes results in `format`: PNG with libspng, EXR with
// OpenEXR, TGA always.
bool result_formatBuilt(result_format format);
