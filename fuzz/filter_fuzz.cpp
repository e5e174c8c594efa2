/*
 * Checks post_filterStage against a slow byte-by-byte model of the same passes. The blurred
 * references are computed once from the starting canvas, then each of the eight pass combinations
 * runs on a fresh copy and must match its reference exactly. The canvas size is read from
 * canvas_tgah, so that must be set before the call.
 */
#include "filter_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/post_filters.h"
#include "tga/tga.h"

namespace {

typedef std::vector<std::uint8_t> pixels;

// One blur pass by the rules alone: pixels in index order, channels red,
// green, blue, every new byte written back at once, neighbours found by index,
// one outside the image reading as the centre's value before it changes.
pixels plain_blur(long width, long height, pixels px, bool eight)
{
    const long n = width * height;
    // Neighbours are plain index offsets, so they wrap across row ends: at width 4, pixel 4 takes
    // pixel 3, the end of the previous row, as its left neighbour.
    std::vector<long> offsets = {-width, width, -1, 1};
    if (eight)
        offsets = {-width - 1, -width, -width + 1, -1, 1, width - 1, width, width + 1};
    for (long i = 0; i < n; i++)
        for (int c = 2; c >= 0; c--) {
            unsigned own = px[3 * i + c], sum = 0;
            for (long d : offsets)
                sum += i + d < 0 || i + d >= n ? own : px[3 * (i + d) + c];
            // Both divisions round down: own 11 and four neighbours summing to 43 give 43 >> 2 =
            // 10, then (11 + 10) >> 1 = 10.
            px[3 * i + c] = std::uint8_t((own + (sum >> (eight ? 3 : 2))) >> 1);
        }
    return px;
}

pixels plain_gray(pixels px)
{
    for (std::size_t i = 0; i < px.size(); i += 3)
        px[i] = px[i + 1] = px[i + 2] = std::uint8_t((unsigned(px[i]) + px[i + 1] + px[i + 2]) / 3);
    return px;
}

} // namespace

void fuzz_filters(const std::uint8_t* data, std::size_t size)
{
    const long width = canvas_tgah.Width, height = canvas_tgah.Height;
    if (width * height > FILTER_FUZZ_PIXELS)
        return;
    const std::size_t bytes = std::size_t(3 * width * height);
    pixels start(bytes);
    // An input of 18 bytes or fewer is used from its first byte; an empty one gives zeros, which
    // also avoids a modulo by zero.
    const std::size_t from = size > 18 ? 18 : 0;
    for (std::size_t i = 0; i < bytes; i++)
        start[i] = size > from ? data[from + i % (size - from)] : 0;

    const pixels bilinear = plain_blur(width, height, start, false);
    const pixels trilinear = plain_blur(width, height, start, true);
    // Order matters: the eight-neighbour pass runs over the four-neighbour result.
    const pixels both = plain_blur(width, height, bilinear, true);
    const pixels* blurred[4] = {&start, &bilinear, &trilinear, &both};

    byte* exact = static_cast<byte*>(std::malloc(bytes ? bytes : 1));
    for (int combination = 0; combination < 8; combination++) {
        const bool bi = combination & 1, tri = combination & 2, gray = combination & 4;
        // The stage changes the canvas in place, so each combination starts from a new copy.
        if (bytes)
            std::memcpy(exact, start.data(), bytes);
        post_filterStage(exact, canvas_tgah.Width, canvas_pixels(), bi, tri, gray);
        const pixels& blur = *blurred[bi + 2 * tri];
        const pixels want = gray ? plain_gray(blur) : blur;
        if (bytes && std::memcmp(exact, want.data(), bytes) != 0) {
            std::fprintf(stderr, "filter_fuzz: passes %s%s%s on %ld x %ld differ from the rules\n",
                         bi ? "bilinear " : "", tri ? "trilinear " : "", gray ? "gray" : "", width, height);
            std::abort();
        }
    }
    std::free(exact);
}
