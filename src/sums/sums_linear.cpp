// Sums of frames without alpha in linear light (-linear).
//
// For every canvas byte (blue, green, red of each pixel in canvas order) the
// sums hold the sum of L of its value over the frames added (linear_light.h),
// one 32-bit word each: 12 bytes per pixel, like the 16-bit sums they stand
// in for. A frame adds at most 65535, so no carry is needed up to
// LINEAR_SUM32_FRAMES frames.
#include "sums/sums.h"

#include "sums/canvas_rows.h"
#include "sums/linear_light.h"

namespace {

static_assert(3 * sizeof(dword) == 2 * 3 * sizeof(word), "the linear sums take the 16-bit sums' place");

dword* words(const sums& s)
{
    return reinterpret_cast<dword*>(sums_plane(s, 0));
}

void take_back_bytes(dword* from_sums, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        from_sums[i] -= LINEAR_FROM_BYTE[from[i]];
}

bool rows(sums& s, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    dword* const into = words(s);
    return canvas_rows(l, first, count, stored, take_back,
                       [into](std::size_t at, const byte* bytes, std::size_t n, bool back) {
                           if (back)
                               take_back_bytes(into + at, bytes, n);
                           else
                               linear_addRow(into + at, bytes, n);
                       });
}

// Stores the byte whose L is nearest to the mean M = (sum + n / 2) / n of
// each canvas byte's sum over the n frames counted, the upper one on a tie:
// linear_mean, by a multiply and a shift rather than a division a byte. With
// m = ceil(2^k / n), x m / 2^k exceeds x / n by x (m n - 2^k) / (n 2^k) <
// x / 2^k, which keeps the floor while x n <= 2^k; x = sum + n / 2 < 65536 n,
// so 2^k >= 65536 n^2 suffices. k stays under 64 for every n these sums
// hold, and the product takes 128 bits.
void finish(const sums& s, const sums*, std::size_t at, std::size_t n)
{
    const dword* from = words(s) + 3 * at;
    const std::uint64_t count = std::uint64_t(s.frames);
    int k = 0;
    while ((std::uint64_t(1) << k) / count < 65536 * count)
        k++;
    const std::uint64_t m = ((std::uint64_t(1) << k) + count - 1) / count;
    const std::uint64_t half = count / 2;
    byte* const out = s.view->result + 3 * at;
    for (std::size_t i = 0; i < 3 * n; i++) {
        const unsigned __int128 x = from[i] + half;
        out[i] = linear_encode(word((x * m) >> k));
    }
}

void byte_sums(const sums& s, std::size_t at, std::size_t n, dword* out)
{
    const dword* from = words(s) + at;
    for (std::size_t i = 0; i < n; i++)
        out[i] = from[i];
}

void exact(const sums& s, const sums*, std::size_t at, std::size_t n, exact_pixel* out)
{
    const dword* from = words(s) + 3 * at;
    for (std::size_t i = 0; i < n; i++) {
        for (int c = 0; c < 3; c++)
            out[i].colour[c] = from[3 * i + c];
        out[i].weight = std::uint64_t(s.frames);
    }
}

} // namespace

const sums_kind SUMS_LINEAR = {
    {3 * sizeof(dword)}, 1, true, int(LINEAR_SUM32_FRAMES), 0, 0, rows, nullptr, finish, byte_sums, exact, 1,
};
