// Asking the disk for the frames after the one being read while frames come
// from the disk rather than the page cache: a disk serves several files asked
// for at once faster than the same files one after another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dir_search.h"

// How far ahead the disk is asked for frames: as many frames as fit in this
// many bytes of page cache, at least one and at most PREFETCH_FRAMES_MAX.
enum { PREFETCH_BYTES = 64 << 20, PREFETCH_FRAMES_MAX = 16 };

// Which frames were asked for: a new one has asked for none.
struct frame_prefetch {
    std::size_t asked_through = 0; // names before this one have been asked for or passed
};

// Asks the system to read the regular files names[from, from + n) into the
// page cache, n as above for frames of `frame_bytes` bytes each, leaving out
// those `p` asked for already. Returns without waiting for the
// reads. A file that cannot be opened is left to the frame run to report.
void prefetch_after(frame_prefetch* p, const frame_list& names, std::size_t from, std::uint64_t frame_bytes);
