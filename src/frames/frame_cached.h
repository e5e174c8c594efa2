// Telling whether a frame is in the page cache before it is read.
#pragma once

#include "tga/tga.h"

// Whether the frame's pixel block is in the page cache, most of it at least.
// cachestat counts pages without touching them; its cost grows with the
// pages asked about, so it looks at a few windows spread over the block.
// Where the kernel lacks it, a one-byte read that may not wait tells for the
// block's first page: frames are written and read whole, and where it starts
// readahead the in-order read begins anyway. Yes where the system cannot
// tell.
bool frame_cached(int fd, const tga_layout& l);
