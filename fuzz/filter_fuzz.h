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

// Enough for a row or a column of the widest or tallest canvas.
enum { FILTER_FUZZ_PIXELS = 1 << 17 };
