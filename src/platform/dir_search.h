// Finding the frame files of a directory.
#pragma once

#include <string>
#include <vector>

// 1 when `name` ends in ".tga" in any letter case.
int has_tga_suffix(const char* name);

// The frame files of the current directory, sorted byte-wise by name: entries
// that are regular files (following symbolic links), whose name does not start
// with '.', ends in ".tga" in any letter case and is not `output` in any
// letter case. Names are as they are on disk. An unreadable directory gives
// an empty list.
std::vector<std::string> frame_files(const char* output);
