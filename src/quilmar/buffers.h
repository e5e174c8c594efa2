// The run's buffers, which main owns from allocation to release: the pixel
// buffers canvas and image, 4 bytes per canvas pixel each, the run's sums
// (sums/average.h: the 16-bit sums, in linear light the sums of L in their
// place), the scratch of the pool's threads, and under -any the alpha sums
// and the run-length batch's packet buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames/canvas_view.h"
#include "frames/frame_batch.h"
#include "png/png_frame.h"
#include "tga/tga.h"

// The bytes that the buffers of the canvas size take together when frames
// are read as `reading` says (both kinds of sums take the same), for the
// pool that bands_choose gives now for a run of several frames; with `png`
// (-png) the sums in 16-bit units take the alpha sums' place and the batch's
// packet buffer and PNG rows are there too.
std::uint64_t buffers_bytes(tga_reading reading, bool png = false);

// Allocates canvas and the run's sums (average_allocate: with
// `in_linear_light` the sums of L, and the alpha sums in linear light; under
// TGA_READ_ANY also the alpha sums), then
// image and the scratch of a pool of buffers_threads() threads (under
// TGA_READ_ANY also the batch's packet buffer), each only when it fits,
// with what came before it, in `available` bytes (the memory the system can
// still give, weighed before any of it is touched: an overcommitted
// allocation would end in an out-of-memory kill). Prints " canvas buffer
// allocated (@ADDRESS).", then the same for image, and returns 1; or prints
// " canvas allocation failed (N bytes remaining)" (or " image ...", N a fresh
// free-memory figure) and returns 0.
// With `png`, the sums in 16-bit units in place of the alpha sums, and the
// batch's buffers whatever `reading` says. The pool is sized for a run of
// `frames` frames (bands_choose).
// With `result`, the memory that writing the result in its format takes
// (result_writeBytes) is weighed with image.
enum { BUFFERS_MANY_FRAMES = 2 };
struct output_choice;
int buffers_allocate(std::uint64_t available, tga_reading reading, bool in_linear_light = false, bool png = false,
                     std::size_t frames = BUFFERS_MANY_FRAMES, const output_choice* result = nullptr);

// The size of the band pool that the buffers were allocated for: the frame
// run starts no more threads, since each needs its scratch.
int buffers_threads();

// The batch's buffers (frames/frame_batch.h) beyond image and canvas: none
// unless the buffers were allocated under TGA_READ_ANY or with `png`.
const batch_memory* buffers_batch();

// The memory libspng decodes in (png/png_frame.h): before buffers_allocate
// and after buffers_release, whatever the system gives; in between, with
// `png`, what the buffers left of `available`, at least the part weighed for
// one decoder a pool thread; without it, none.
png_memory* buffers_png();

// The view of the process's canvas (canvas_tgah's size, canvas and image) as
// they stand at this call: one object, the same at every call, which each
// call brings up to date, so that what holds it sees the buffers that
// buffers_allocate gives after it was handed over.
const canvas_view* buffers_canvas();

// Frees whatever buffers_allocate allocated.
void buffers_release();
