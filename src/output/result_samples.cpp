#include "output/result_samples.h"

#include "sums/linear_light.h"

std::uint16_t samples_unitColour(std::uint64_t colour, std::uint64_t weight, bool linear)
{
    if (weight == 0)
        return 0;
    const std::uint64_t mean = (2 * colour + weight) / (2 * weight);
    return linear ? linear_encode16(std::uint16_t(mean)) : std::uint16_t(mean);
}

void samples_unitColours(const exact_pixel& px, bool linear, std::uint16_t out[3])
{
    if (px.weight == 0) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    // The mean is floor(n / d) for n = 2 colour + weight, d = 2 weight, below
    // 2^17: the double estimate, off by far less than 1, truncates to it or
    // to a neighbour, which the integer test below puts right.
    typedef unsigned __int128 wide;
    const std::uint64_t d = 2 * px.weight;
    const double reciprocal = 1.0 / double(d);
    for (int k = 0; k < 3; k++) {
        const std::uint64_t n = 2 * px.colour[k] + px.weight;
        std::uint64_t mean = std::uint64_t(double(n) * reciprocal);
        if (wide(mean) * d > n)
            mean--;
        else if (wide(mean + 1) * d <= n)
            mean++;
        out[k] = linear ? linear_encode16(std::uint16_t(mean)) : std::uint16_t(mean);
    }
}

std::uint16_t samples_unitAlpha(std::uint64_t weight, const exact_scale& scale)
{
    const std::uint64_t full = scale.alpha_unit * scale.frames;
    return std::uint16_t((2 * 65535 * weight + full) / (2 * full));
}

light_scale samples_lightScale(const exact_scale& scale, binary_format format)
{
    return {binary_divisorOf(65535 * scale.alpha_unit * scale.frames, format),
            binary_divisorOf(scale.alpha_unit * scale.frames, format)};
}
