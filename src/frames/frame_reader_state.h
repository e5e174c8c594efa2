// The frame reader's state, private to src/frames: what frame_reader.h's
// functions share between the submitting thread (the one that calls them)
// and the pool threads that read bands of rows.
//
// Each field says who may change it and how others read it. "The submitting
// thread's" fields are changed and read by that thread alone. Fields of a
// frame in flight are filled by the submitting thread before it publishes
// the frame (`announced`, release) and read by the bands after they acquire
// it; they change again only once the frame has settled (settled_through,
// acquire), when no band reads them any more.
#pragma once

#include <atomic>
#include <cstdint>

#include "frames/frame_batch_state.h"
#include "frames/frame_reader.h"
#include "frames/frame_rows.h"
#include "platform/band_workers.h"
#include "platform/closing_fds.h"
#include "platform/file_watch.h"
#include "platform/wait_word.h"
#include "tga/tga.h"
#include "tga/tga_decode.h"

// Verdicts are kept for this many frames after they are done. A band settles
// frame t before it finishes frame t + FRAMES_IN_FLIGHT, so the verdict of a
// frame it settles is still there, although the frame's record in flight
// may hold another frame by then; a batch holds at most BATCH_FRAMES_MAX
// frames not done.
enum { FRAME_VERDICTS = BATCH_FRAMES_MAX + 4 * FRAMES_IN_FLIGHT };
static_assert(int(FRAME_VERDICTS) > int(BATCH_FRAMES_MAX) + int(FRAMES_IN_FLIGHT), "a batch's verdicts fit the ring");

// A banded frame in flight: submitted, and not settled yet. Frame t has
// record t % FRAMES_IN_FLIGHT, which frame t + FRAMES_IN_FLIGHT takes only
// once t has settled.
struct frame_in_flight {
    // Filled by the submitting thread before the frame is announced;
    // read-only while it is in flight.
    unsigned number; // the frame it holds
    int fd = -1;     // the submitting thread closes it once the frame settled
    frame_layout layout;
    byte* buffer;            // its frame buffer; nullptr for a leased frame
    std::uint64_t in_buffer; // the bytes at the start that came with the head, kept in the buffer
    file_version opened;     // its file's when it was opened
    unsigned chunk_rows;     // frame_chunkRows of its layout
    bool from_disk;          // found outside the page cache: read whole by band 0, in file order
    bool leased;             // under a read lease: its chunks are read into the bands' scratch
    // Set by any band (relaxed); read by the band that finishes the frame
    // last, after `finished` (acq_rel) orders every band's writes before it.
    std::atomic<bool> given_up; // a read came up short or rows were refused
    std::atomic<bool> refused;  // rows were refused
    // Set by band 0 (release) once it has read an in-order frame; the other
    // bands wait for it (acquire).
    std::atomic<bool> read_whole;
    // Counted up by each band (acq_rel): the bands done reading it, and when
    // given up, the bands that have handed its rows back.
    std::atomic<int> finished;
    std::atomic<int> settled;
};

// Each band's own: changed and read only on the pool thread that reads the
// band, but while the bands are parked, when the submitting thread resets it.
struct band_progress {
    // Chunks of the frame in each record this band delivered: always its first ones.
    alignas(64) unsigned delivered[FRAMES_IN_FLIGHT];
    unsigned next_to_settle;
};

struct frame_reader {
    // Set by frames_start, read-only afterwards, by any thread (but `ahead`,
    // which frames_readAhead sets before the first frame is submitted).
    frame_rows into;
    frame_ahead ahead;
    byte* buffers[FRAME_BUFFERS];
    int band_count;               // reading bands
    int first_reading_thread;     // the pool thread that reads band 0; 0: the submitting thread
    bool lease;                   // frame_memory::lease
    const file_watch* watch;      // frame_memory::watch

    // The submitting thread's.
    // The frame after the last one given each buffer (0: none yet), and the
    // frames given a buffer: the next takes buffer given % FRAME_BUFFERS
    // once the frame before that one there has settled.
    unsigned buffer_until[FRAME_BUFFERS];
    unsigned given;
    unsigned released; // frames [0, n) have their files handed to `closing`
    // The colour maps of banded frames: a frame's map must stay while it is
    // in flight, and the next frame's is read before a record is free.
    tga_colorMap maps[FRAMES_IN_FLIGHT + 1];
    unsigned next_map;
    bool launched;        // the bands are running
    unsigned launched_at; // the first frame they read since they started; read by the bands after bands_launch
    bool last_from_disk;
    unsigned submitted;
    frame_batch batch;    // see frame_batch_state.h for who changes its fields
    fds_to_close closing; // the files of frames done with, closed together

    // Records and progress: see frame_in_flight and band_progress.
    frame_in_flight in_flight[FRAMES_IN_FLIGHT];
    band_progress bands[BANDS_MAX];

    // Each wait sleeps on the word of what it waits for, so that a change
    // wakes only the threads it may let go on: `band_ticks` moves with
    // announced, a record's read_whole and a frame done that was given up
    // (whose rows every band hands back), the bands' waits; `settle_ticks`
    // with done_through and settled_through, the submitting thread's waits
    // and a band's for the frames before the one it reads.
    wait_word band_ticks;
    wait_word settle_ticks;
    // Written by the submitting thread (release), read by the bands
    // (acquire): the banded frames the bands may read, and STOP once no more
    // will come.
    alignas(64) std::atomic<unsigned> announced;
    // Written by the band that finishes a frame last, or by the submitting
    // thread once a batch has run (release); read by any thread (acquire):
    // frames [0, n) are done, their verdicts stored before.
    alignas(64) std::atomic<unsigned> done_through;
    // Moved on by any thread (acq_rel compare-exchange), or by the
    // submitting thread once a batch has run: frames [0, n) are settled, and
    // their records and buffers free.
    alignas(64) std::atomic<unsigned> settled_through;
    // Set by any band (relaxed); read once the bands are parked: a leased
    // frame given up could not be taken back.
    std::atomic<bool> lost;
    // Written (relaxed) before done_through is published past the frame, by
    // the thread that publishes it; read after acquiring done_through.
    std::atomic<frame_verdict> verdicts[FRAME_VERDICTS];
};
