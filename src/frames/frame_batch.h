// The memory of the batch of run-length and PNG frames (the frame reader's,
// frame_batch_state.h beside it), weighed and allocated with the run's
// buffers.
#pragma once

#include <cstdint>

#include "platform/band_workers.h"
#include "png/png_frame.h"
#include "tga/tga.h"

// What the batch has beyond the reader's frame buffers, allocated with the run's
// buffers: the rows of each pool thread for PNG frames decoded band by band
// and the packet buffer of run-length frames read whole.
struct batch_memory {
    byte* streams; // thread k's rows at streams + k x stream_part; nullptr: none
    std::uint64_t stream_part;
    int stream_threads;
    unsigned stream_width, stream_height; // the canvas they were allocated for
    byte* packets; // the packets of run-length frames read whole; nullptr: none
    std::uint64_t packet_bytes;
    png_memory* png; // what libspng decodes in; nullptr: no PNG frames
};

// The bytes of one thread's rows for PNG frames decoded band by band: the
// rows of the tallest of `bands` bands of a canvas `width` x `height`, 8
// bytes a pixel (16-bit samples).
std::uint64_t batch_streamPart(unsigned width, unsigned height, int bands);

// The bytes of those rows for `threads` pool threads.
std::uint64_t batch_streamBytes(unsigned width, unsigned height, int bands, int threads);

// Allocates them into `m`, touching none of their memory. Returns 0 when the
// memory cannot be had.
int batch_allocateStreams(batch_memory* m, unsigned width, unsigned height, int bands, int threads);

// The bytes of the buffer for the packets of run-length frames read whole,
// shared by the frames of a batch, for a canvas of `pixels` pixels: as many as
// `buffers` frame buffers of 4 bytes a pixel take, and at least a chunk for
// each of `threads` pool threads, so that small frames fill a batch whatever
// the canvas size.
std::uint64_t batch_packetBytes(std::uint64_t pixels, int buffers, int threads);

// Allocates that buffer of `bytes` bytes into `m`, touching none of its
// memory. Returns 0 when the memory cannot be had.
int batch_allocatePackets(batch_memory* m, std::uint64_t bytes);

// Frees the rows and the packet buffer.
void batch_release(batch_memory* m);
