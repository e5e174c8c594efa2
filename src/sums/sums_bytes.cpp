// The 16-bit sums of colour bytes, for frames without alpha.
//
// For every canvas byte (blue, green, red of each pixel in canvas order) the
// sums hold its sum over the frames added, in two planes of 3 x pixels 16-bit
// words each: a low plane and a high plane; a byte's sum is high x 32768 +
// low. A frame adds into the low plane only (half the memory traffic of
// 32-bit sums). After FIRST_CARRY_FRAMES frames, and every CARRY_FRAMES
// frames after that, the bits from 15 up move into the high plane, so a low
// word never exceeds 65535: a run of up to FIRST_CARRY_FRAMES frames never
// touches the high plane's memory.
#include "sums/sums.h"

#include "sums/canvas_rows.h"
#include "sums/sums_bytes.h"

namespace {

enum { FIRST_CARRY_FRAMES = 257, CARRY_FRAMES = 128 };
static_assert(FIRST_CARRY_FRAMES * 255 <= 65535 && 32767 + CARRY_FRAMES * 255 <= 65535);

// The most frames whose sums stay exact: 2^31 / 255 frames of value 255.
enum { FRAMES_MAX = 8421504 };

word* low_plane(const sums& s)
{
    return reinterpret_cast<word*>(sums_plane(s, 0));
}

word* high_plane(const sums& s)
{
    return reinterpret_cast<word*>(sums_plane(s, 1));
}

[[gnu::always_inline]] inline void add_bytes(word* into, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        into[i] = word(into[i] + from[i]);
}

// A frame's bytes taken back out of the sums: a carry may have moved bits of
// them into the high plane since they were added, so the difference is taken
// of the whole sum, high x 32768 + low.
[[gnu::always_inline]] inline void take_back_bytes(word* low, word* high, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        dword sum = (dword(high[i]) << 15) + low[i] - from[i];
        high[i] = word(sum >> 15);
        low[i] = word(sum & 0x7FFF);
    }
}

[[gnu::always_inline]] inline void carry_words(word* low, word* high, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        high[i] = word(high[i] + (low[i] >> 15));
        low[i] &= 0x7FFF;
    }
}

bool rows(sums& s, const frame_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    word* const low = low_plane(s);
    word* const high = high_plane(s);
    const vector_level level = vector_levelHere();
    return canvas_rows(l, first, count, stored, take_back,
                       [low, high, level](std::size_t at, const byte* bytes, std::size_t n, bool back) {
                           if (back)
                               sums_takeBackBytesAt(level, low + at, high + at, bytes, n);
                           else
                               sums_addBytesAt(level, low + at, bytes, n);
                       });
}

void carry(sums& s, std::size_t at, std::size_t n)
{
    sums_carryBytesAt(vector_levelHere(), low_plane(s) + 3 * at, high_plane(s) + 3 * at, 3 * n);
}

void finish(const sums& s, const sums*, std::size_t at, std::size_t n)
{
    sums_averageBytes(s.view->result + 3 * at, low_plane(s) + 3 * at, high_plane(s) + 3 * at, 3 * n, dword(s.frames));
}

void byte_sums(const sums& s, std::size_t at, std::size_t n, dword* out)
{
    const word* low = low_plane(s) + at;
    const word* high = high_plane(s) + at;
    for (std::size_t i = 0; i < n; i++)
        out[i] = (dword(high[i]) << 15) + low[i];
}

// A byte sum S over n frames is 257 S / n in units.
void exact(const sums& s, const sums*, std::size_t at, std::size_t n, exact_pixel* out)
{
    const word* low = low_plane(s) + 3 * at;
    const word* high = high_plane(s) + 3 * at;
    for (std::size_t i = 0; i < n; i++) {
        for (int c = 0; c < 3; c++)
            out[i].colour[c] = 257 * ((std::uint64_t(high[3 * i + c]) << 15) + low[3 * i + c]);
        out[i].weight = std::uint64_t(s.frames);
    }
}

} // namespace

const sums_kind SUMS_BYTES = {
    {3 * sizeof(word), 3 * sizeof(word)}, 1, true, FRAMES_MAX, FIRST_CARRY_FRAMES, CARRY_FRAMES,
    rows, carry, finish, byte_sums, exact, 1,
};

namespace {

// out[i] = (high[i] x 32768 + low[i] + half) m / 2^k for i < n, m < 2^32.
[[gnu::always_inline]] inline void divide_by_multiplying(byte* out, const word* low, const word* high, std::size_t n, dword half, dword m, int k)
{
    for (std::size_t i = 0; i < n; i++) {
        dword x = (dword(high[i]) << 15) + low[i] + half;
        out[i] = byte((std::uint64_t(x) * m) >> k);
    }
}

} // namespace

void sums_addBytesAt(vector_level level, word* into, const byte* from, std::size_t n)
{
    vector_run<add_bytes>(level, into, from, n);
}

void sums_takeBackBytesAt(vector_level level, word* low, word* high, const byte* from, std::size_t n)
{
    vector_run<take_back_bytes>(level, low, high, from, n);
}

void sums_carryBytesAt(vector_level level, word* low, word* high, std::size_t n)
{
    vector_run<carry_words>(level, low, high, n);
}

void sums_averageBytes(byte* out, const word* low, const word* high, std::size_t n, dword count)
{
    sums_averageBytesAt(vector_levelHere(), out, low, high, n, count);
}

void sums_averageBytesAt(vector_level level, byte* out, const word* low, const word* high, std::size_t n, dword count)
{
    // x / count by a multiply and a shift, exact without a correction step:
    // with m = ceil(2^k / count), x m / 2^k exceeds x / count by
    // x (m count - 2^k) / (count 2^k) < x / 2^k, which keeps the floor while
    // x count <= 2^k. x is at most 255 count + count / 2, so 2^k >= 256 count^2
    // suffices. For the smallest such k, m < 512 count + 1 and x m < 2^64 for
    // every count that sums can hold.
    int k = 0;
    while ((std::uint64_t(1) << k) / count < 256ull * count)
        k++;
    std::uint64_t m = ((std::uint64_t(1) << k) + count - 1) / count;
    dword half = count / 2;
    if (m <= 0xFFFFFFFFu) {
        // Below 2^23 frames m fits 32 bits, and a 32 x 32-bit multiply into
        // 64 bits is one the compiler does for several bytes at once.
        vector_run<divide_by_multiplying>(level, out, low, high, n, half, dword(m), k);
        return;
    }
    for (std::size_t i = 0; i < n; i++) {
        dword x = (dword(high[i]) << 15) + low[i] + half;
        out[i] = byte((x * m) >> k);
    }
}
