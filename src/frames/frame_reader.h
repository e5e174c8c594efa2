// Reading the frames of a run, every kind, and handing their rows to one
// consumer as they arrive.
//
// Uncompressed frames (colour-mapped ones too) are read by the bands of the
// pool, frame after frame without waiting for the slowest band at every
// frame: every band reads, of every frame, the stored rows that hold its
// canvas rows (mirrored for a frame stored bottom row first), in chunks, and
// goes on to its share of the next frame as soon as it is done: a band runs
// at most FRAMES_IN_FLIGHT - 1 frames ahead of the slowest. With a pool of
// one or two threads the calling thread is band 0 and reads its share of a
// frame when it submits it; with more, it only submits, and the pool's other
// threads are the bands. A frame is given up when a read comes up short or
// the consumer refuses rows; its rows are then handed back, so that it
// leaves nothing behind. Each frame keeps its bytes in a frame buffer for
// that until it is done, so that such frames are at most FRAME_BUFFERS in
// flight, unless the reader leases its file: the bands then read its chunks
// into scratch of their own, which stays in the core's cache, and read them
// again to hand them back, the lease keeping them as they were.
//
// Run-length and PNG frames cannot be read in bands: consecutive ones are gathered
// into a batch (frame_batch.h), which runs when it is full, when a frame of
// another kind comes, when a verdict of one of its frames is waited for or
// when the run ends. The banded frames before it are let settle first and
// the bands parked; the bands start again with the next banded frame.
//
// Every frame, whatever its kind, gets a number in the order of submission
// and a verdict (frames_done, frames_verdictOf) under that number.
//
// A frame is averaged only as one version of its file: after its last read,
// the reader checks that the file is still the one opened (file_watch.h):
// for a leased frame, that its lease is unbroken or else that the file's
// version is the one it had at open; for any other, its version. A lease
// being broken still keeps the file as it was, and one the system removed
// once its break time ran out left the file's times to change with any
// write, so that the version is sound for leased frames. A frame found
// changed is given up and taken back like any other.
#pragma once

#include <atomic>
#include <cstdint>

#include "frames/frame_batch.h"
#include "frames/frame_file.h"
#include "frames/frame_rows.h"
#include "platform/band_workers.h"
#include "platform/closing_fds.h"
#include "platform/file_watch.h"
#include "platform/wait_word.h"
#include "tga/tga.h"
#include "tga/tga_decode.h"

// The pool size that gives `bands` reading bands: one more thread than bands
// from three bands on.
inline int frames_threads(int bands)
{
    return bands > 2 ? bands + 1 : bands;
}

// The reading bands of a pool of `threads` threads: with more than two, one
// thread only checks and submits frames.
inline int frames_bands(int threads)
{
    return threads > 2 ? threads - 1 : threads;
}

// Verdicts are kept for this many frames after they are done. A band settles
// frame t before it finishes frame t + FRAMES_IN_FLIGHT, so the verdict of
// a frame it settles is still there, although its slot may hold another
// frame by then; a batch holds at most BATCH_FRAMES_MAX frames not done.
enum { FRAME_VERDICTS = BATCH_FRAMES_MAX + 4 * FRAMES_IN_FLIGHT };
static_assert(int(FRAME_VERDICTS) > int(BATCH_FRAMES_MAX) + int(FRAMES_IN_FLIGHT), "a batch's verdicts fit the ring");

// A banded frame being read.
struct frame_slot {
    unsigned number; // the frame it holds
    int fd = -1;
    tga_layout layout;
    byte* buffer;            // nullptr for a leased frame
    std::uint64_t in_buffer; // the bytes at the start that came with the head, kept in the buffer
    file_version opened;     // its file's when it was opened
    unsigned chunk_rows;
    bool from_disk;                 // found outside the page cache: read whole by band 0, in file order
    bool leased;                    // under a read lease: its chunks are read into the bands' scratch
    std::atomic<bool> given_up;     // a read came up short or rows were refused
    std::atomic<bool> refused;      // rows were refused
    std::atomic<bool> read_whole;   // band 0 has read an in-order frame
    std::atomic<int> finished;      // bands done with it
    std::atomic<int> settled;       // bands that have handed back its rows when given up
};

struct band_progress {
    // Chunks of the frame in each slot this band delivered: always its first ones.
    alignas(64) unsigned delivered[FRAMES_IN_FLIGHT];
    unsigned next_to_settle;
};

// The buffers a run's frames are read into.
struct frame_memory {
    // Each large enough for a frame's pixel block (4 bytes a canvas pixel
    // when run-length frames come).
    byte* buffers[FRAME_BUFFERS];
    const batch_memory* batch; // the batch's rows and packet buffer; nullptr: none
    // Whether banded frames whose rows are not all in their head are read
    // under a read lease where the system grants one (read_lease.h). Their
    // chunks go to each pool thread's scratch (thread_scratch.h), which must
    // be allocated for the pool.
    bool lease = false;
    // What tells a frame's file changed (file_watch.h).
    const file_watch* watch = &SYSTEM_FILE_WATCH;
};

// What became of a frame read.
enum frame_verdict : unsigned char {
    VERDICT_WHOLE,   // every byte was read and taken
    VERDICT_SHORT,   // a read came up short: it ends early, or shrank while read
    VERDICT_REFUSED, // the consumer refused its rows: a colour index outside its map
    VERDICT_CHANGED, // read to its end, but its file was not the version opened any more
};

// Work that a band may do while it waits for a frame that band 0 reads in
// file order: `one` does one piece of it and says whether there was any.
struct frame_ahead {
    bool (*one)(void* context);
    void* context;
};

// The reader's whole state; frames_start fills it.
struct frame_reader {
    frame_rows into;
    frame_ahead ahead;
    byte* buffers[FRAME_BUFFERS];
    // The frame after the last one given each buffer (0: none yet), and the
    // frames given a buffer: the next takes buffer given % FRAME_BUFFERS
    // once the frame before that one there has settled.
    unsigned buffer_until[FRAME_BUFFERS];
    unsigned given;
    unsigned released; // frames [0, n) have their files handed to `closing`
    frame_slot slots[FRAMES_IN_FLIGHT];
    // The colour maps of banded frames: a frame's map must stay while its
    // slot holds it, and the next frame's is read before a slot is free.
    tga_colorMap maps[FRAMES_IN_FLIGHT + 1];
    unsigned next_map;
    band_progress bands[BANDS_MAX];
    int band_count;      // reading bands
    int first_pool_band; // the pool's band that is reading band 0
    bool launched;       // the bands are running
    unsigned launched_at; // the first frame they read since they started
    bool last_from_disk;
    bool lease; // frame_memory::lease
    const file_watch* watch; // frame_memory::watch
    unsigned submitted;
    frame_batch batch;
    fds_to_close closing; // the files of frames done with, closed together
    // Every change of announced, done_through, settled_through and a slot's
    // read_whole bumps
    // `ticks`, so that a thread can wait for any of them on the one word.
    wait_word ticks;
    alignas(64) std::atomic<unsigned> announced;       // banded frames the bands may read
    alignas(64) std::atomic<unsigned> done_through;    // frames [0, n) are done
    alignas(64) std::atomic<unsigned> settled_through; // frames [0, n) are settled
    std::atomic<bool> lost; // a leased frame given up could not be taken back
    std::atomic<frame_verdict> verdicts[FRAME_VERDICTS];
};

// Prepares `r` for a run of frames read into `memory` and delivered to
// `into`. The pool's bands start on the first banded frame submitted.
void frames_start(frame_reader* r, const frame_memory& memory, const frame_rows& into);

// Has the bands do `ahead` while they wait for a frame read in file order
// (none from frames_start on).
void frames_readAhead(frame_reader* r, const frame_ahead& ahead);

// Hands over `file`, a frame the caller has opened and accepted, of the
// canvas size, which the reader closes once it is done with it. An
// uncompressed frame is read at once: its colour map, if any, then its
// rows, band 0's share on the calling thread when that is a band (the
// consumer's begin first, on the calling thread); a run-length or PNG frame
// is taken into the batch. Returns the frame's number: 0, 1, ... in the order
// of submission. Waits first until the frame FRAMES_IN_FLIGHT before it is
// settled and, for a frame not leased, the one before it in its buffer;
// or, for a batch that is full, has no room for the frame's slots, or a
// banded frame after a batch, until the batch has run. Closes (with the
// next group) the files of the frames settled before the one before it.
unsigned frames_submit(frame_reader* r, const frame_file& file);

// Whether the frame submitted last was found outside the page cache, so that
// it is read in file order by one band while the others wait. Only judged
// with more than one band, and never for a run-length frame.
bool frames_lastFromDisk(const frame_reader* r);

// Whether frame `number` is done, read whole or given up; with `wait` waits
// until it is (running its batch if it is waiting in one). Then *whole says
// whether every byte was read and taken. Valid for a frame until a few
// frames after it have been submitted.
bool frames_done(frame_reader* r, unsigned number, bool wait, bool* whole);

// The verdict of frame `number`, which is done. Valid as long as frames_done is.
frame_verdict frames_verdictOf(const frame_reader* r, unsigned number);

// Whether frame `number`, done and not read whole, was given up because the
// consumer refused its rows (a colour index outside the map).
bool frames_undecodable(const frame_reader* r, unsigned number);

// Whether a PNG frame decoded band by band was written to while it was read,
// after some of its bands were added, so that they could not be taken back:
// the sums are not exact, and no result may be made of them.
bool frames_changed(const frame_reader* r);

// The number of the first frame done that libspng had no memory to decode
// (its verdict is not whole), or ~0u: the run must end at that frame.
unsigned frames_starvedFrom(const frame_reader* r);

// Whether a frame read under a lease and given up could not be handed back
// exactly: its lease was broken before its rows were read again and its
// file's version changed (it was written to past the lease-break time), or
// they could not all be read again. The sums are not
// exact, and no result may be made of them.
bool frames_lost(const frame_reader* r);

// Runs the batch waiting, if any, which closes the files of its frames and
// of the banded frames before it; with none, lets the banded frames in
// flight settle and closes their files. Closes the files of frames done
// with that are still open. Returns whether it closed any.
bool frames_flush(frame_reader* r);

// Runs the batch waiting, waits until every frame submitted is done and the
// rows of those given up are handed back, closes their files and stops the
// bands' reading.
void frames_stop(frame_reader* r);
