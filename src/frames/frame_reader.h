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
// threads read the bands. A frame is given up when a read comes up short or
// the consumer refuses rows; its rows are then handed back, so that it
// leaves nothing behind. Each frame keeps its bytes in a frame buffer for
// that until it is done, so that such frames are at most FRAME_BUFFERS in
// flight, unless the reader leases its file: the bands then read its chunks
// into scratch of their own, which stays in the core's cache, and read them
// again to hand them back, the lease keeping them as they were.
//
// Run-length and PNG frames cannot be read in bands: consecutive ones are
// gathered into a batch (frame_batch_state.h), which runs when it is full, when a frame of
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

#include "frames/frame_batch.h"
#include "frames/frame_file.h"
#include "frames/frame_rows.h"
#include "platform/file_watch.h"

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

// The reader of a run's frames, whose state only src/frames sees
// (frame_reader_state.h).
struct frame_reader;

// Prepares the reader for a run of frames read into `memory` and delivered to
// `into`, and returns it. The pool's bands start on the first banded frame
// submitted. There is one reader a process, owned by this module: it holds
// the frames in flight, their colour maps, the batch and a ring of verdicts,
// too large for a stack and sized by constants alone, so it is not weighed
// with the run's buffers. A run ends with frames_stop before the next
// frames_start.
frame_reader* frames_start(const frame_memory& memory, const frame_rows& into);

// Has the bands do `ahead` while they wait for a frame read in file order
// (none from frames_start on).
void frames_readAhead(frame_reader* r, const frame_ahead& ahead);

// Hands over `file`, a frame the caller has opened and accepted, of the
// canvas size, which the reader closes once it is done with it, and returns
// the frame's number: 0, 1, ... in the order of submission. A run-length or
// PNG frame is taken into the batch, which runs first when it has no room
// for the frame. Any other frame goes to the bands once the batch waiting,
// if any, has run: its colour map is read and the consumer's begin called
// on the calling thread, and it is read at once, band 0's share on the
// calling thread when that is a band. Before it is handed to the bands, the
// frame FRAMES_IN_FLIGHT before it must have settled and, for a frame not
// leased, the one before it in its buffer: the call waits for that. The
// files of frames settled before the two before this one are closed with
// the next group.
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
