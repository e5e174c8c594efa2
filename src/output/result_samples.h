// The samples of results of more than 8 bits, each rounded once from the
// exact mean of the sums (exact_pixel, sums/sums.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/binary_float.h"
#include "sums/sums.h"

// A colour in 16-bit units: colour / weight rounded to nearest, halves up
// (in linear light the mean of L16 so rounded, M, and then the smallest unit
// whose L16 is nearest to M, the upper value on a tie: linear_encode16); 0
// where the weight is 0. By integer division, one sample at a time.
std::uint16_t samples_unitColour(std::uint64_t colour, std::uint64_t weight, bool linear);

// The three colours of `px` (its colour[k] into out[k]) as samples_unitColour
// gives them, with one division of doubles where it would take three of
// integers.
void samples_unitColours(const exact_pixel& px, bool linear, std::uint16_t out[3]);

// The alpha in 16-bit units: 65535 x weight / (alpha_unit x frames) rounded
// to nearest, halves up.
std::uint16_t samples_unitAlpha(std::uint64_t weight, const exact_scale& scale);

// The denominators of a run's samples in linear light, for `format`.
struct light_scale {
    binary_divisor colour; // 65535 x alpha_unit x frames
    binary_divisor alpha;  // alpha_unit x frames
};
light_scale samples_lightScale(const exact_scale& scale, binary_format format);

// The premultiplied colour as a fraction of full light, rounded once to
// the scale's format (ties to even): colour / (65535 x alpha_unit x
// frames), which is the mean over the frames of L x a / (65535 x a_max).
// The sums are in linear light.
inline std::uint32_t samples_lightColour(std::uint64_t colour, const light_scale& scale)
{
    return binary_nearestOver(colour, scale.colour);
}

// The alpha as a fraction of full, rounded once to the scale's format:
// weight / (alpha_unit x frames).
inline std::uint32_t samples_lightAlpha(std::uint64_t weight, const light_scale& scale)
{
    return binary_nearestOver(weight, scale.alpha);
}
