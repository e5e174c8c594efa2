// The working memory of each thread of the band pool, allocated once with the
// run's buffers and weighed with them: while frames are read no thread
// allocates anything, so that no allocation can fail once the buffers are
// there (under an address-space limit the threads' stacks may take the rest).
#pragma once

#include <cstdint>

#include "frames/frame_rows.h"
#include "tga/tga.h"

// A chunk of a frame read under a lease is read into the thread's scratch, in
// the memory of the run-length input: run-length frames are read only while
// no banded frame is. Every chunk of a frame whose rows hold at most
// FRAME_CHUNK_BYTES fits.
enum { SCRATCH_CHUNK_BYTES = 2 * FRAME_CHUNK_BYTES };

struct thread_scratch {
    byte* runs;    // TGA_PACKET_BYTES_MAX + FRAME_CHUNK_BYTES: run-length input
    byte* chunk;   // SCRATCH_CHUNK_BYTES, where runs is: a chunk of a leased frame
    byte* decoded; // a canvas row of TGA_CANVAS_PIXEL_BYTES a pixel
    byte* bgr;     // a canvas row of 3 bytes a pixel
    byte* png_row; // a decoded PNG row of 16-bit samples, 8 bytes a pixel
};

// The bytes that the scratch of `threads` pool threads takes for a canvas
// `width` pixels wide.
std::uint64_t scratch_bytes(unsigned width, int threads);

// Allocates the scratch of pool bands 0 to threads - 1 for rows of `width`
// pixels. Returns 0 when the memory cannot be had.
int scratch_allocate(unsigned width, int threads);

// Frees it.
void scratch_release();

// The scratch of the calling thread's pool band (bands_self), which only that
// thread uses.
thread_scratch scratch_mine();
