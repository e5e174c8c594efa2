#include "output/result_samples.h"

#include "sums/linear_light.h"

std::uint16_t samples_unitColour(std::uint64_t colour, std::uint64_t weight, bool linear)
{
    if (weight == 0)
        return 0;
    const std::uint64_t mean = (2 * colour + weight) / (2 * weight);
    return linear ? linear_encode16(std::uint16_t(mean)) : std::uint16_t(mean);
}

std::uint16_t samples_unitAlpha(std::uint64_t weight, const exact_scale& scale)
{
    const std::uint64_t full = scale.alpha_unit * scale.frames;
    return std::uint16_t((2 * 65535 * weight + full) / (2 * full));
}

std::uint32_t samples_lightColour(std::uint64_t colour, const exact_scale& scale, binary_format format)
{
    return binary_nearest(colour, 65535 * scale.alpha_unit * scale.frames, format);
}

std::uint32_t samples_lightAlpha(std::uint64_t weight, const exact_scale& scale, binary_format format)
{
    return binary_nearest(weight, scale.alpha_unit * scale.frames, format);
}
