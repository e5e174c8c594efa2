// Loading one frame of the frame run.
#pragma once

#include "quilmar/frame_reader.h"

// Opens `name` and, when it is a regular file with an acceptable header, the
// canvas size and all of its pixel data, reads its pixel block in stored order
// into image, handing the rows to `into` as they arrive (frame_read), and
// returns 1. Returns 0 for any other file, which must be skipped: a rejected
// header is described, and a frame that comes up short while it is read has
// had its rows taken back from `into`. The file is closed again before
// returning.
int imageLoad(const char* name, const frame_rows& into);
