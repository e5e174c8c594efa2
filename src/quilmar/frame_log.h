// The ordered log of the frame run: one line a frame, in the order of the
// frames, while the reads of several frames overlap. A frame's line waits
// until the frames before it are logged and, when it is being read, until
// the reader is done with it.
#pragma once

#include <cstddef>

#include "frames/frame_reader.h"
#include "quilmar/frame_limits.h"
#include "quilmar/image_load.h"
#include "quilmar/log_text.h"
#include "quilmar/run_summary.h"

struct log_entry {
    int no;
    const char* name;
    bool reading;
    unsigned number;   // the reader's frame number when reading
    frame_layout layout; // when reading: which sums it goes into
    frame_skip why;    // when not reading: why it is skipped
    // A PNG frame refused: why, logged in place of the header dump.
    const char* png_refusal = nullptr;
    // Outside a sequence's shutter: listed, neither read nor skipped.
    bool shut = false;
    // When reading: its file's version when it was opened.
    file_version opened = {};
};

// What is told of each frame as its line is logged, in the frames' order,
// on the thread that logs: whether it was averaged.
struct log_watcher {
    void (*logged)(void* context, const log_entry& e, bool averaged);
    void* context;
};

// The entries waiting are a ring of fixed size, so that the log allocates
// nothing once the buffers are weighed; when it is full the frame run waits
// for the first. Only a long row of frames skipped behind a frame still
// being read fills it.
enum { LOG_WAITING_MAX = 64 };

struct frame_log {
    tga_reading reading;
    frame_reader* reader; // whose verdicts the lines of frames being read wait for
    log_entry waiting[LOG_WAITING_MAX];
    std::size_t first, waiting_count; // the ring's first entry and its length
    float totalAlpha;
    run_tally tally;
    frame_limits limits; // past them, nothing more is logged
    // The first frame that libspng had no memory for: nothing more is logged
    // from it on, and the run ends; nullptr: none.
    const char* starved;
    log_text line;       // the line being logged
    log_watcher watcher; // nullptr logged: none
};

// Starts the log of a run whose headers are read as `reading` and whose
// frames `reader` reads, watched by nobody.
void log_start(frame_log* log, tga_reading reading, frame_reader* reader);

// Frame `no` (from 1), `name`: its line once the frames before it are
// logged; when e.reading, also once the reader has its verdict. Lines that
// can be logged without waiting are logged now.
void log_frame(frame_log* log, const log_entry& e);

// The line of a frame whose header was refused, with its description, which
// must be logged at once, while tgah and CIF hold its header: the frames
// before it are waited for and logged first.
void log_refused(frame_log* log, const log_entry& e);

// Logs every frame waiting, waiting for the reader's verdicts.
void log_finish(frame_log* log);

// Whether a frame logged made more than its sums hold: the run ends.
bool log_pastLimit(const frame_log* log);

// Whether the log stopped: past the limits, or at a frame that could not
// have the memory to be decoded.
bool log_stopped(const frame_log* log);
