// The working memory of each thread of the band pool, allocated once with the
// run's buffers and weighed with them: while frames are read no thread
// allocates anything, so that no allocation can fail once the buffers are
// there (under an address-space limit the threads' stacks may take the rest).
#pragma once

#include <cstdint>

#include "tga/tga.h"

struct thread_scratch {
    byte* runs;    // TGA_PACKET_BYTES_MAX + FRAME_CHUNK_BYTES: run-length input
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
