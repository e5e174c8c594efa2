#include "quilmar/linear_sums.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "tga/tga_decode.h"

namespace {

dword* sums;          // 3 x pixels words
std::size_t words;    // 3 x canvas pixels
int averaged;
bool faulted_in;

// For two adjacent bytes b0, b1 read as the 16-bit index b0 | b1 << 8, the
// word pair L[b0], L[b1] as one 32-bit value in memory order: one lookup
// decodes two bytes. 256 KiB, which stays in a core's second-level cache.
struct pair_table {
    std::uint32_t pairs[65536];
    pair_table()
    {
        for (unsigned i = 0; i < 65536; i++) {
            word w[2] = {LINEAR_FROM_BYTE[i & 0xFF], LINEAR_FROM_BYTE[i >> 8]};
            std::memcpy(&pairs[i], w, sizeof w);
        }
    }
};

const pair_table& pairs_of_bytes()
{
    static const pair_table table;
    return table;
}

// into[i] += L[from[i]] for i < n: the bytes are decoded a block at a time
// into words, two by each lookup, and the block is then added in one pass
// that the compiler turns into vector adds.
void add_linear(dword* into, const byte* from, std::size_t n)
{
    const std::uint32_t* pairs = pairs_of_bytes().pairs;
    const std::size_t BLOCK = 2048;
    alignas(64) word decoded[BLOCK];
    while (n > 0) {
        std::size_t count = n < BLOCK ? n : BLOCK;
        std::size_t i = 0;
        for (; i + 2 <= count; i += 2) {
            std::uint16_t index;
            std::memcpy(&index, from + i, 2);
            std::memcpy(decoded + i, &pairs[index], 4);
        }
        if (i < count)
            decoded[i] = LINEAR_FROM_BYTE[from[i]];
        for (std::size_t k = 0; k < count; k++)
            into[k] += decoded[k];
        into += count;
        from += count;
        n -= count;
    }
}

void take_back_bytes(dword* from_sums, const byte* from, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        from_sums[i] -= LINEAR_FROM_BYTE[from[i]];
}

void add_or_take_back(dword* into, const byte* from, std::size_t n, bool take_back)
{
    if (take_back)
        take_back_bytes(into, from, n);
    else
        add_linear(into, from, n);
}

// Blue, green and red of `width` decoded canvas pixels.
void add_decoded(dword* into, const byte* pixels, unsigned width, bool take_back)
{
    thread_local std::vector<byte> bgr;
    bgr.resize(3 * std::size_t(width));
    for (unsigned x = 0; x < width; x++)
        for (int c = 0; c < 3; c++)
            bgr[3 * x + c] = pixels[TGA_CANVAS_PIXEL_BYTES * x + c];
    add_or_take_back(into, bgr.data(), bgr.size(), take_back);
}

// Canvas rows in ascending order, so the sums stream forward through memory
// whichever way the frame stores its rows.
void sum_plain_rows(const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    const std::size_t row = 3ull * l.width;
    if (l.top_first) {
        add_or_take_back(sums + first * row, stored, count * row, take_back);
        return;
    }
    for (unsigned i = count; i-- > 0;) {
        dword* into = sums + std::size_t(tga_canvasRow(l, first + i)) * row;
        add_or_take_back(into, stored + i * row, row, take_back);
    }
}

// A row that cannot be decoded takes the rows of this chunk added before it
// back out.
bool sum_decoded_rows(const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    thread_local std::vector<byte> decoded;
    decoded.resize(std::size_t(l.width) * TGA_CANVAS_PIXEL_BYTES);
    const std::size_t row = 3ull * l.width;
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded.data())) {
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded.data()))
                add_decoded(sums + std::size_t(tga_canvasRow(l, first + i)) * row, decoded.data(), l.width, !take_back);
            return false;
        }
        add_decoded(sums + std::size_t(tga_canvasRow(l, first + i)) * row, decoded.data(), l.width, take_back);
    }
    return true;
}

bool sum_rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    if (l.decoder->plain_bgr && !l.right_to_left) {
        sum_plain_rows(l, first, count, stored, take_back);
        return true;
    }
    return sum_decoded_rows(l, first, count, stored, take_back);
}

// The words [*at, *at + *n) that hold the canvas rows of a band.
void band_words(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    std::size_t row = 3ull * canvas_tgah.Width;
    *at = y0 * row;
    *n = (y1 - y0) * row;
}

// As for the 16-bit sums: each band's thread faults its part of the sums and
// of the frame buffers in once, as writable.
void fault_in_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_words(band, band_count, &at, &n);
    if (!populate_for_writing(sums + at, n * sizeof(dword)))
        for (std::size_t i = 0; i < n; i++)
            sums[at + i] = 0;
    for (byte* buffer : {image, canvas})
        populate_for_writing(buffer + at, n);
}

void fault_in_once(void*, const tga_layout&)
{
    if (faulted_in)
        return;
    faulted_in = true;
    prefer_large_pages(sums, words * sizeof(dword));
    prefer_large_pages(image, 3 * canvas_pixels());
    prefer_large_pages(canvas, 3 * canvas_pixels());
    if (frames_reading())
        fault_in_band(0, 1, nullptr);
    else
        bands_run(fault_in_band, nullptr);
}

// The sums need no carry.
void band_done(void*, int, int) {}

void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_words(band, band_count, &at, &n);
    const std::uint32_t count = std::uint32_t(averaged);
    for (std::size_t i = 0; i < n; i++)
        canvas[at + i] = linear_encode(linear_mean(sums[at + i], count));
}

} // namespace

const frame_rows into_linear = {fault_in_once, sum_rows, band_done, nullptr};

int linear_allocate(std::uint64_t pixels)
{
    linear_release();
    words = std::size_t(3 * pixels);
    sums = static_cast<dword*>(std::calloc(pixels == 0 ? 1 : pixels, LINEAR_SUMS_BYTES_PER_PIXEL));
    return sums != nullptr;
}

void linear_release()
{
    std::free(sums);
    sums = nullptr;
    words = 0;
    averaged = 0;
    faulted_in = false;
}

bool linear_allocated()
{
    return sums != nullptr;
}

int linear_average()
{
    averaged++;
    return averaged <= LINEAR_FRAMES_MAX;
}

int linear_frames()
{
    return averaged;
}

void linear_finish()
{
    bands_run(finish_band, nullptr);
}

void linear_byteSums(std::size_t at, std::size_t n, dword* out)
{
    for (std::size_t i = 0; i < n; i++)
        out[i] = sums[at + i];
}
