// Run-length encoded frames, decoded several at once.
//
// Their packets are one stream each and cannot be read in bands, so the
// frames are spread across the pool's threads instead: each expands one whole
// frame into a slot of its own; the frame run then hands them to the sums one
// after another, in order, each with all bands (frames_deliver). The frame
// reader is stopped meanwhile. The slots are image, canvas (which receives
// the average only after the last frame) and batch_slots() - 2 more buffers
// of 4 bytes per canvas pixel, reused batch after batch, so memory does not
// grow with the number of frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// their files stay open. Returns the number taken, frames names[next] to
// names[next + taken - 1].
std::size_t batch_scan(const std::vector<std::string>& names, std::size_t next, tga_reading reading);

// Expands the frames taken at once, one per thread of the pool, which must be
// free (the frame reader stopped), and closes their files.
void batch_expand();

// Frame k of the batch expanded last: makes its header the header read most
// recently (tgah, CIF) and, when it was expanded whole, tells `into` (its
// begin) and hands its rows to the consumer of frames_start (frames_deliver).
// Returns FRAME_TAKEN or why the frame is skipped; *layout is its layout.
frame_skip batch_take(std::size_t k, const frame_rows& into, tga_layout* layout);
