// Faulting in the pages of the sums and of the frame buffers before the first
// frame writes them.
#pragma once

#include <cstddef>

#include "frames/canvas_view.h"
#include "platform/band_workers.h"

// Runs `fault_in` (a band job that faults in a band's part of some sums) with
// `context` once for every band, or on the calling thread alone as one band
// while the frame reader's bands hold the pool, which is so for every frame
// but a run's first. Both of `view`'s buffers are asked for large pages first.
void canvas_faultIn(const canvas_view& view, band_job fault_in, void* context);

// Faults in the bytes [at, at + n) of both of `view`'s buffers, the frame
// buffer and the result, as writable, as the reads of the first frames would.
void canvas_faultInBuffers(const canvas_view& view, std::size_t at, std::size_t n);
