// The seed corpus of frame_run_fuzz.
#pragma once

#include <string>

// Writes into `dir` runs of frames given up between whole ones, in every way
// a frame is given up, on canvases of several bands and several chunks a
// band, and runs of every kind on small canvases.
void run_seeds(const std::string& dir);
