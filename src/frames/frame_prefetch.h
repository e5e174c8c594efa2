// Asking the disk for the frames after the one being read while frames come
// from the disk rather than the page cache: a disk serves several files asked
// for at once faster than the same files one after another.
//
// Asking costs the asking thread the page cache's allocation and the
// submission of the reads, about as long as the disk then takes: the thread
// that checks the frames only says how far the disk may be asked for, and
// the reading bands that wait for a frame read in file order do the asking,
// each for its own files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/dir_search.h"

// How far ahead the disk is asked for frames: as many frames as fit in this
// many bytes of page cache, at least one and at most PREFETCH_FRAMES_MAX.
enum { PREFETCH_BYTES = 64 << 20, PREFETCH_FRAMES_MAX = 16 };

// Which frames may be asked for and which were: a new one allows none.
struct frame_prefetch {
    const frame_list* names = nullptr;
    std::atomic<std::size_t> passed{0};  // names before this one need no asking any more
    std::atomic<std::size_t> allowed{0}; // names before this one may be asked for
    std::atomic<std::size_t> next{0};    // the next name to be asked for
    std::atomic<int> asking{0};          // threads in prefetch_one
    std::atomic<bool> stopped{false};    // asks for nothing more
};

// Prepares `p` for the frames `names`, which must outlive its use.
void prefetch_start(frame_prefetch* p, const frame_list& names);

// Allows the regular files names[from, from + n) to be asked for, n as above
// for frames of `frame_bytes` bytes each; the names before `from` are passed.
// Asks for nothing itself and returns at once.
void prefetch_after(frame_prefetch* p, std::size_t from, std::uint64_t frame_bytes);

// Whether names[i] was allowed to be asked for.
bool prefetch_asked(const frame_prefetch* p, std::size_t i);

// Asks the system to read into the page cache the next allowed file not
// asked for yet, if any, and returns without waiting for the read. Any
// thread may call it. Returns false when there was none. A file that cannot
// be opened is left to the frame run to report.
bool prefetch_one(frame_prefetch* p);

// Has `p` ask for nothing more, and returns once no thread holds a file
// open for it: asking opens files, so a frame that cannot be opened for want
// of file descriptors may be opened then. Returns whether it had been allowed
// to ask for any and was not stopped before.
bool prefetch_stop(frame_prefetch* p);

// prefetch_one for a frame reader's read-ahead (frame_reader.h).
bool prefetch_oneFor(void* prefetch);
