// Where a result file's rows come from: the finished canvas, for 8 bits a
// sample, or the run's exact sums, each sample rounded once as its rows are
// asked for, for 16-bit units, half and float.
#pragma once

#include <cstdint>

#include "output/result_rows.h"

// The rows of canvas (and, with `alpha`, canvas_alpha()) in LAYOUT_BYTES,
// after average_finish and the filters.
result_rows result_fromCanvas(bool alpha);

// The rows of the exact means of the run's sums (average_exact), in
// LAYOUT_UNITS (with `linear`, the sums being of L16, each mean turned back
// into a unit) or, from sums in linear light, LAYOUT_HALF or LAYOUT_FLOAT,
// premultiplied. The pool's bands work out each block. With `filtered`
// (3 units a pixel, blue, green, red, canvas order) the colour of
// LAYOUT_UNITS rows is taken from there and only alpha from the sums.
result_rows result_fromSums(bool alpha, bool linear, const std::uint16_t* filtered);

// Fills `units` (3 a canvas pixel) with the colour of every pixel in 16-bit
// units, as LAYOUT_UNITS rows would hold it, on the pool's bands: what the
// filters then work on in place.
void result_unitsOfSums(bool linear, std::uint16_t* units);
