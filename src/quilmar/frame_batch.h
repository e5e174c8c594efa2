// Run-length encoded frames, decoded several at once.
//
// Their packets are one stream each and cannot be read in bands, so the
// frames are spread across the pool's threads instead: each thread expands one
// whole frame into a slot of its own and then hands it to the sums band by
// band (frames_deliverBand), taking each reading band while no other thread
// has it, so that frames are added at once into different bands. The sums
// are integers, so the order in which the frames' bands come does not change
// them. The frame reader is stopped meanwhile. The slots are image, canvas
// (which receives the average only after the last frame) and batch_slots() -
// 2 more buffers of 4 bytes per canvas pixel, reused batch after batch, so
// memory does not grow with the number of frames.
#pragma once

#include <cstdint>

#include "platform/dir_search.h"
#include "quilmar/image_load.h"

// At most this many frames are expanded at once: each holds a slot of 4
// bytes per pixel. Five keep a 1080p run under 128 MiB even when frames with
// and without alpha fill both sums; six were a tenth faster.
enum { BATCH_SLOTS_MAX = 5 };

// The slots for a pool of `threads` threads: min(threads, BATCH_SLOTS_MAX),
// and at least the two frame buffers.
int batch_slots(int threads);

// The bytes of the slots beyond image and canvas for a canvas of `pixels`
// pixels.
std::uint64_t batch_bytes(std::uint64_t pixels, int slots);

// Allocates the slots beyond image and canvas, touching none of their
// memory. Returns 0 when the memory cannot be had.
int batch_allocate(std::uint64_t pixels, int slots);

// Frees the slots.
void batch_release();

// Reads the headers of names[next], names[next + 1], ... in order, printing
// nothing, and takes the frames that are regular files with a whole header
// of a run-length kind acceptable under `reading` and of the canvas size, as
// many as there are slots and threads, stopping at the first other frame;
// their files stay open. `first_fd`, when not -1, is names[next] already
// open (image_found::fd), which the batch then reads instead of opening the
// name again, and closes. Returns the number taken, frames names[next] to
// names[next + taken - 1].
std::size_t batch_scan(const frame_list& names, std::size_t next, tga_reading reading, int first_fd = -1);

// Expands the frames taken at once, one per thread of the pool, which must
// be free (the frame reader stopped), and closes their files; then tells
// `into` of every frame expanded whole (its begin, on the calling thread),
// so that no memory is touched for a frame whose packets turned out not to
// be there, and hands those frames to the consumer of frames_start, `into`,
// one per thread again. A frame whose rows the consumer refuses has all of
// its rows taken back.
void batch_add(const frame_rows& into);

// Frame k of the batch added last: makes its header the header read most
// recently (tgah, CIF). Returns FRAME_TAKEN, or why the frame is skipped;
// *layout is its layout.
frame_skip batch_take(std::size_t k, tga_layout* layout);
