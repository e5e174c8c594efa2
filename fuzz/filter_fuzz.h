// The post-filters under the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the post-filter stage over a canvas of canvas_tgah's size, filled from
// `data` (the input's bytes after its header, repeated), with every
// combination of the three passes, and aborts when a result differs from the
// filter rules written out plainly here. The canvas is allocated at its exact
// size, so a pass that strays outside it is caught by the address sanitizer.
// Canvases of more than FILTER_FUZZ_PIXELS pixels are passed over. canvas is
// left as it was.
void fuzz_filters(const std::uint8_t* data, std::size_t size);

// The plain rules are slow under the sanitizers; what the fast loops do at
// the canvas's edges (rows of fewer than 9 pixels, runs of 512, no rows at
// all) shows on canvases this small already, and canvases without pixels are
// always run.
enum { FILTER_FUZZ_PIXELS = 1 << 12 };
