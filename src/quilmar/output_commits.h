// The commits of a sequence's outputs, made durable by a thread of their own
// while the run reads the frames after them. Standard output reads as if each
// output had been committed before the next frame was read: while an output
// is not yet durable, what the run prints is held, and released in order, its
// "created" line first, once it is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tga/tga_write.h"

// The outputs whose commit may wait at once, and so their descriptors; and
// the bytes of the log that may be held while they wait, beyond which the run
// waits for the oldest.
enum { COMMITS_IN_FLIGHT = 4, COMMITS_HELD_BYTES = 65536 };

// One output waiting for its commit. Written by the run's thread before it
// is counted in, read by the flusher after.
struct output_commit {
    result_pending pending; // emptied by the flusher as it commits
    char* name;             // the output's name, of the run's name_bytes
    // Where the held text before the output's line ends, as a count of the
    // bytes ever held: released whatever comes of the commit. Its line comes
    // next, released once it is durable, with what follows it up to the
    // next output's line.
    unsigned long long lines_end;
};

// The state of the commits, one for the run. Every field is read and written
// under `lock` unless it says otherwise.
struct output_commits {
    std::mutex lock;
    std::condition_variable changed; // a commit done, an output counted in, or the stop

    // The outputs waiting, a ring from `first`: the run's thread counts one
    // in at (first + count), the flusher takes them out from `first`.
    output_commit waiting[COMMITS_IN_FLIGHT];
    std::size_t first = 0, count = 0;

    // The text held, a ring of bytes [held_from, held_to) by count of the
    // bytes ever held: the run's thread adds, the flusher releases. Empty
    // whenever no output waits, and then text goes out at once.
    char held[COMMITS_HELD_BYTES];
    unsigned long long held_from = 0, held_to = 0;

    // The first commit that failed: from then on nothing more is committed
    // or printed, every later temporary is removed, and the run must end.
    bool failed = false;
    canvas_unload_failure failure{0, false, nullptr};
    const char* failed_name = nullptr; // one of waiting's names

    std::size_t written = 0; // outputs durable and reported
    char* last = nullptr;    // the name of the last of them (name_bytes)

    bool stopping = false;

    // Set by commits_start, then read by both threads without the lock.
    std::FILE* out = nullptr;    // standard output as it was
    std::FILE* holder = nullptr; // standard output while the commits run; nullptr: commits made at once
    int (*flush)(int fd) = nullptr;
    std::size_t name_bytes = 0;
    std::thread flusher; // the run's thread starts and joins it
};

// The names commits_start needs room for.
enum { COMMITS_NAMES = COMMITS_IN_FLIGHT + 1 };

// Starts the commits of a run whose output names take `name_bytes`, flushed
// by `flush` (fsync, or a test's), their names in `names` (COMMITS_NAMES x
// name_bytes, the caller's until commits_stop): the flusher's thread, and
// standard output replaced by the stream that holds its text. Where the
// thread or the stream cannot be had, every commit is made at once by
// commits_submit, as a run of one still makes its result.
void commits_start(output_commits* c, char* names, std::size_t name_bytes, int (*flush)(int fd));

// Counts in the output `name` (of at most name_bytes, its NUL among them)
// whose bytes are in *pending, to be reported as
// `line` once durable, waiting while COMMITS_IN_FLIGHT wait. Returns false,
// with *pending discarded, when an earlier commit failed.
bool commits_submit(output_commits* c, result_pending* pending, const char* name, const char* line);

// Waits until every output counted in is committed and reported, and the
// text held is out. Returns false when a commit failed.
bool commits_settle(output_commits* c);

// commits_settle where an output waits, to free its descriptor for a frame
// that found none: returns whether one waited.
bool commits_release(void* commits);

// Whether a commit failed; *name and *failure say which and why.
bool commits_failed(output_commits* c, const char** name, canvas_unload_failure* failure);

// Settles the commits, stops the flusher and gives standard output back,
// the text held after a failed commit dropped. `written`, `last` and a
// failure stay to be read.
void commits_stop(output_commits* c);
