// One pass of the frame run over frames of the listing: checking, reading
// and logging them, shared by the run of one result and by a sequence's.
#pragma once

#include <cstddef>

#include "frames/frame_prefetch.h"
#include "frames/frame_reader.h"
#include "platform/dir_search.h"
#include "platform/file_watch.h"
#include "quilmar/frame_log.h"
#include "quilmar/image_load.h"

// Whatever else of the run holds descriptors and can give them back, asked
// when a frame finds none free: `release` returns whether it gave any back.
struct descriptor_holder {
    bool (*release)(void* context) = nullptr; // nullptr: none
    void* context = nullptr;
};

// What reads and logs the frames of a run, one for the process: a run of one
// result passes over the frames once; a sequence passes over each block's.
struct frame_pass {
    frame_reader* reader; // the run's one reader, from frames_start
    frame_prefetch prefetch;
    frame_log log;
    descriptor_holder holder; // set by the run after pass_start
};

// A frame that could not be opened for lack of resources, which ends the run.
struct unopened_frame {
    const char* name = nullptr;
    int cause = 0;
};

// Starts the pool's bands, the reader (into the run's sums, canvas and image
// its frame buffers), the read-ahead over `names` and the log, for a run over
// `names`. Returns the pass.
frame_pass* pass_start(const frame_list& names, const file_watch& watch);

// Opens and checks `name` (imageLoad) as the pass reads headers; when it
// cannot be opened for lack of resources, again once the reader's batch has
// run, again once the read-ahead has stopped, and again once the pass's
// holder gave its descriptors back, which free descriptors.
image_outcome pass_load(frame_pass* pass, const char* name, image_found* found);

// Checks the frames names[from, to) in order and hands those accepted to the
// pass's reader, logging each (numbered from 1 in `names`), and, with
// `ask_ahead`, letting the read-ahead ask for the frames after each while
// they come from the disk; until `to`, a frame past its sums' limit or one
// that cannot be opened for lack of resources, which it returns.
unopened_frame read_frames(const frame_list& names, std::size_t from, std::size_t to, frame_pass* pass,
                           bool ask_ahead);

// Once the pass's log is finished and its reader stopped: whether the run
// must end, as pass_endedEarly would say, saying nothing.
bool pass_ending(const frame_pass* pass, const unopened_frame& unopened);

// Once the pass's log is finished and its reader stopped: whether the run
// must end without writing `path`, having said why (past the sums' limits,
// a frame libspng had no memory for, a frame changed or lost under its
// bands, `unopened`); the bands are stopped then.
bool pass_endedEarly(frame_pass* pass, const unopened_frame& unopened, const char* path);
