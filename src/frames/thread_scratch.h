// The working memory of each thread of the band pool, allocated once with the
// run's buffers and weighed with them: while frames are read no thread
// allocates anything, so that no allocation can fail once the buffers are
// there (under an address-space limit the threads' stacks may take the rest).
#pragma once

#include <cstdint>

#include "frames/frame_rows.h"
#include "tga/tga.h"

// One region of each pool thread's scratch serves two users, never at once:
// the banded reader's bands, which read the chunks of a leased frame into it
// while they run, and the batch, which reads run-length input into it while
// it runs. The reader parks its bands before a batch runs and launches them
// again only after it; scratch_lend hands the region over at those points,
// and debug builds check that its users never overlap and that neither takes
// the region while the other has it. Every chunk of a frame whose rows hold
// at most FRAME_CHUNK_BYTES fits.
enum { SCRATCH_CHUNK_BYTES = 2 * FRAME_CHUNK_BYTES };

enum scratch_user { SCRATCH_FREE, SCRATCH_LEASED_CHUNKS, SCRATCH_RUN_INPUT };

struct thread_scratch {
    // The shared region, under the name of each user; in debug builds the
    // one of the user that does not have it is nullptr.
    byte* run_input;    // TGA_PACKET_BYTES_MAX + FRAME_CHUNK_BYTES: run-length input
    byte* leased_chunk; // SCRATCH_CHUNK_BYTES: a chunk of a leased frame
    byte* decoded; // a canvas row of TGA_CANVAS_PIXEL_BYTES a pixel
    byte* bgr;     // a canvas row of 3 bytes a pixel
    byte* png_row; // a decoded PNG row of 16-bit samples, 8 bytes a pixel
};

// Hands every pool thread's shared region to `user`, or with SCRATCH_FREE
// takes it back from its user; called on the submitting thread while the
// pool does not use it.
void scratch_lend(scratch_user user);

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
