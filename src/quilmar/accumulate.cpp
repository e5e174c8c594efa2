#include "quilmar/accumulate.h"

#include <cstdlib>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "quilmar/canvas_rows.h"
#include "tga/tga_decode.h"

namespace {

word* sums;           // low plane, then high plane
std::size_t plane;    // words of one plane: 3 x canvas pixels
int averaged;         // frames counted
bool faulted_in;      // the sums' pages have been touched

void add_bytes(word* into, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        into[i] = word(into[i] + from[i]);
}

// A frame's bytes taken back out of the sums: a carry may have moved bits of
// them into the high plane since they were added, so the difference is taken
// of the whole sum, high x 32768 + low.
void take_back_bytes(word* low, const byte* from, std::size_t n)
{
    word* high = low + plane;
    for (std::size_t i = 0; i < n; i++) {
        dword sum = (dword(high[i]) << 15) + low[i] - from[i];
        high[i] = word(sum >> 15);
        low[i] = word(sum & 0x7FFF);
    }
}

void add_or_take_back(word* into, const byte* from, std::size_t n, bool take_back)
{
    if (take_back)
        take_back_bytes(into, from, n);
    else
        add_bytes(into, from, n);
}

bool sum_rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    return canvas_rows(l, first, count, stored, take_back,
                       [](std::size_t at, const byte* bytes, std::size_t n, bool back) {
                           add_or_take_back(sums + at, bytes, n, back);
                       });
}

// Each band's thread faults its part of the low plane in once, as writable; a
// first read would map the shared zero page and the first add then pay for a
// copy and a TLB shootdown on every core. The kernel can do that without the
// program writing the zeros once more; where it cannot, the zeros that calloc
// promised are written. The high plane waits for the band's first carry,
// which a run of fewer frames never makes. The frame buffers, which the reads
// fill, are faulted in alongside, a band's share each, rather than one page
// at a time inside the reads of the first frames.
void fault_in_band(int band, int band_count, void*)
{
    std::size_t at, n;
    canvas_band_bytes(band, band_count, &at, &n);
    word* part = sums + at;
    if (!populate_for_writing(part, n * sizeof(word)))
        for (std::size_t i = 0; i < n; i++)
            part[i] = 0;
    canvas_faultInBuffers(at, n);
}

void fault_in_once(void*, const tga_layout&)
{
    if (faulted_in)
        return;
    faulted_in = true;
    prefer_large_pages(sums, 2 * plane * sizeof(word));
    canvas_faultIn(fault_in_band);
}

// Each band carries its own rows as the frames it has added come to the
// counts of a carry, counting the frames it took back too.
struct band_count_of_frames {
    alignas(64) unsigned frames;
};
band_count_of_frames frames_of_band[BANDS_MAX];

void carry_band(void*, int band, int band_count)
{
    const unsigned frames = ++frames_of_band[band].frames;
    if (frames < SUMS_FIRST_CARRY_FRAMES || (frames - SUMS_FIRST_CARRY_FRAMES) % SUMS_CARRY_FRAMES != 0)
        return;
    std::size_t at, n;
    canvas_band_bytes(band, band_count, &at, &n);
    word* low = sums + at;
    word* high = sums + plane + at;
    if (frames == SUMS_FIRST_CARRY_FRAMES)
        populate_for_writing(high, n * sizeof(word));
    for (std::size_t i = 0; i < n; i++) {
        high[i] = word(high[i] + (low[i] >> 15));
        low[i] &= 0x7FFF;
    }
}

void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    canvas_band_bytes(band, band_count, &at, &n);
    average_bytes(canvas + at, sums + at, sums + plane + at, n, dword(averaged));
}

} // namespace

const frame_rows into_sums = {fault_in_once, sum_rows, carry_band, nullptr};

int sums_allocate(std::uint64_t pixels)
{
    sums_release();
    plane = std::size_t(3 * pixels);
    sums = static_cast<word*>(std::calloc(pixels == 0 ? 1 : pixels, SUMS_BYTES_PER_PIXEL));
    return sums != nullptr;
}

void sums_release()
{
    std::free(sums);
    sums = nullptr;
    plane = 0;
    averaged = 0;
    faulted_in = false;
    for (band_count_of_frames& b : frames_of_band)
        b.frames = 0;
}

const word* sums_words()
{
    return sums;
}

int imageAverage()
{
    averaged++;
    return averaged <= SUMS_FRAMES_MAX;
}

void sums_byteSums(std::size_t at, std::size_t n, dword* out)
{
    const word* low = sums + at;
    const word* high = sums + plane + at;
    for (std::size_t i = 0; i < n; i++)
        out[i] = (dword(high[i]) << 15) + low[i];
}

int frames_averaged()
{
    return averaged;
}

void canvasFinish()
{
    bands_run(finish_band, nullptr);
}

void average_bytes(byte* out, const word* low, const word* high, std::size_t n, dword count)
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
        const dword m32 = dword(m);
        for (std::size_t i = 0; i < n; i++) {
            dword x = (dword(high[i]) << 15) + low[i] + half;
            out[i] = byte((std::uint64_t(x) * m32) >> k);
        }
        return;
    }
    for (std::size_t i = 0; i < n; i++) {
        dword x = (dword(high[i]) << 15) + low[i] + half;
        out[i] = byte((x * m) >> k);
    }
}
