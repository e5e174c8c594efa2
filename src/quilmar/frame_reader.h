// Reading the frames' pixel blocks with the bands of the pool, frame after
// frame without waiting for the slowest band at every frame, and handing
// their rows to a consumer as they arrive.
//
// Every band reads, of every frame, the stored rows that hold its canvas rows
// (mirrored for a frame stored bottom row first), in chunks, and goes on to
// its share of the next frame as soon as it is done: a band runs at most one
// frame ahead of the slowest. With a pool of one or two threads the calling
// thread is band 0 and reads its share of a frame when it submits it; with
// more, it only submits, and the pool's other threads are the bands. A frame
// is given up when a read comes up short or the consumer refuses rows; its
// rows are then handed back, so that it leaves nothing behind.
#pragma once

#include "frames/frame_rows.h"
#include "tga/tga.h"

// The pool size that gives `bands` reading bands: one more thread than bands
// from three bands on.
inline int frames_threads(int bands)
{
    return bands > 2 ? bands + 1 : bands;
}

// Prepares for a run of frames read into `buffers` (FRAMES_IN_FLIGHT of them,
// each large enough for a frame's pixel block) and delivered to `into`. The
// pool's bands start on the first frame submitted.
void frames_start(byte* const buffers[FRAMES_IN_FLIGHT], const frame_rows& into);

// Hands over frame `fd`, an open regular file that holds the whole pixel block
// of `layout` (the caller has accepted it), whose first `head_bytes` bytes the
// caller has read to `head` already, and reads band 0's share of it on the
// calling thread when that is a band. The reader closes `fd` once the frame is done with.
// Returns the frame's number: 0, 1, ... in the order of submission. Waits first
// until the frame FRAMES_IN_FLIGHT before it is settled.
unsigned frames_submit(int fd, const tga_layout& layout, const byte* head, std::uint64_t head_bytes);

// Whether the frame submitted last was found outside the page cache, so that
// it is read in file order by one band while the others wait. Only judged
// with more than one band.
bool frames_lastFromDisk();

// Whether frame `number` is done, every band finished with it; with `wait`
// waits until it is. Then *whole says whether every byte was read and taken.
// Valid for a frame until a few frames after it have been submitted.
bool frames_done(unsigned number, bool wait, bool* whole);

// Whether frame `number`, done and not read whole, was given up because the
// consumer refused its rows (a colour index outside the map) rather than for
// a short read. Valid as long as frames_done is.
bool frames_undecodable(unsigned number);

// Waits until every frame submitted is done and the rows of those given up
// are handed back, closes their files and stops the bands' reading.
void frames_stop();

// The number of reading bands: band b's canvas rows are
// band_rows(b, frames_bands(), height).
int frames_bands();

// Hands the stored rows that hold reading band `band`'s canvas rows of a
// pixel block already in memory (`block`, laid out as `layout`) to the
// consumer of frames_start, with `take_back` as given, and, when they were
// added, reports the band done (band_done). Returns the consumer's verdict.
// Any thread may call it, as long as no other thread hands rows of the same
// band at the same time, and only while the reader's bands do not run
// (frames_reading).
bool frames_deliverBand(const tga_layout& layout, const byte* block, int band, bool take_back);

// Reads the run-length packets of the open file `fd`, laid out as `layout`
// (a run-length kind), in chunks of FRAME_CHUNK_BYTES on the calling thread
// into its scratch (scratch_mine), and expands them into `block`
// (layout.pixel_bytes bytes): the pixel block in stored order. Returns 1, or
// 0 when the packets or the file end before the last pixel. Touches no state
// of the reader: several threads may expand frames at once.
int frame_readRuns(int fd, const tga_layout& layout, byte* block);

// Reads the part of the colour map of the open file `fd` with header `h` (a
// colour-mapped kind) that 8-bit indices reach into `map`. Returns 0 when
// the file ends first.
int frame_readMap(int fd, const tga_header& h, tga_colorMap* map);

// Whether the reader's bands are running (from the first frames_submit after
// frames_start until frames_stop): the pool is theirs then.
bool frames_reading();
