/*
 * Sums colour times alpha over frames in 32-bit words and divides the sums into an averaged
 * canvas. For a frame, fault_in_once runs first, then sum_rows decodes rows and adds them or takes
 * them back, and carry_band afterwards moves high bits out of the low colour words before they can
 * overflow. wide_finish joins both planes with the sums of the frames without alpha. The bands
 * share the file's arrays without locks in carrying and finishing, because each works on its own
 * range of canvas rows.
 */
#include "quilmar/wide_sums.h"

#include <algorithm>
#include <cstdlib>

#include "platform/band_workers.h"
#include "platform/large_pages.h"
#include "quilmar/accumulate.h"
#include "quilmar/canvas_rows.h"
#include "quilmar/linear_light.h"
#include "quilmar/linear_sums.h"
#include "quilmar/thread_scratch.h"
#include "tga/tga_decode.h"

namespace {

wide_word* colour;      // low plane, then high plane: 2 x 3 x pixels
wide_word* alpha;       // pixels
std::size_t plane;      // words of one colour plane: 3 x pixels
std::size_t pixels;
int averaged;
bool faulted_in;
bool linear;            // colours summed as L of each byte (linear_light.h)
// shift and carry_frames change together: the bits a carry leaves in a low word, plus the largest
// products of the frames until the next carry, must fit in 32 bits.
int shift = 31;         // a colour sum is high x 2^shift + low
unsigned carry_frames = WIDE_CARRY_FRAMES;

// The amount a colour byte adds, times alpha.
inline wide_word colour_value(byte c)
{
    // Tests linear for every byte, which suits taking back; the adding loops choose their
    // arithmetic once per row instead.
    return linear ? LINEAR_FROM_BYTE[c] : c;
}

void add_linear_pixels(std::size_t at, const byte* px, unsigned width)
{
    wide_word* c = colour + 3 * at;
    wide_word* a = alpha + at;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES, c += 3) {
        wide_word w = px[3];
        c[0] += LINEAR_FROM_BYTE[px[0]] * w;
        c[1] += LINEAR_FROM_BYTE[px[1]] * w;
        c[2] += LINEAR_FROM_BYTE[px[2]] * w;
        a[x] += w;
    }
}

void add_pixels(std::size_t at, const byte* px, unsigned width)
{
    if (linear) {
        add_linear_pixels(at, px, width);
        return;
    }
    wide_word* c = colour + 3 * at;
    wide_word* a = alpha + at;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES, c += 3) {
        wide_word w = px[3];
        c[0] += px[0] * w;
        c[1] += px[1] * w;
        c[2] += px[2] * w;
        a[x] += w;
    }
}

// A carry may have moved bits of the pixels' products into the high plane
// since they were added: the difference is taken of the whole sum.
void take_back_pixels(std::size_t at, const byte* px, unsigned width)
{
    wide_word* low = colour + 3 * at;
    wide_word* high = low + plane;
    wide_word* a = alpha + at;
    const wide_word low_mask = (wide_word(1) << shift) - 1;
    for (unsigned x = 0; x < width; x++, px += TGA_CANVAS_PIXEL_BYTES) {
        for (int k = 0; k < 3; k++) {
            // Worked in 64 bits because the low word alone may be too small. With shift 31, high
            // 1, low 10 and a product of 20000, the sum is 2147463658, which splits into high 0
            // and that low word; subtracting from low alone would wrap.
            std::uint64_t sum = (std::uint64_t(high[3 * x + k]) << shift) + low[3 * x + k]
                - std::uint64_t(colour_value(px[k])) * px[3];
            high[3 * x + k] = wide_word(sum >> shift);
            low[3 * x + k] = wide_word(sum & low_mask);
        }
        a[x] -= px[3];
    }
}

void add_or_take_back(std::size_t at, const byte* px, unsigned width, bool take_back)
{
    if (take_back)
        take_back_pixels(at, px, width);
    else
        add_pixels(at, px, width);
}

// A row that cannot be decoded takes the rows of this chunk added before it
// back out.
bool sum_rows(void*, const tga_layout& l, unsigned first, unsigned count, const byte* stored, bool take_back)
{
    byte* const decoded = scratch_mine().decoded;
    auto pixel_of_row = [&](unsigned i) { return std::size_t(tga_canvasRow(l, first + i)) * l.width; };
    for (unsigned i = 0; i < count; i++) {
        if (!tga_decodeRow(l, stored + i * l.row_bytes, decoded)) {
            // The scratch buffer holds only the latest row, so earlier rows are decoded again to
            // undo them. If row 3 fails, rows 2, 1 and 0 are reversed; when the call was itself
            // taking rows back, they are added again.
            while (i-- > 0 && tga_decodeRow(l, stored + i * l.row_bytes, decoded))
                add_or_take_back(pixel_of_row(i), decoded, l.width, !take_back);
            return false;
        }
        add_or_take_back(pixel_of_row(i), decoded, l.width, take_back);
    }
    return true;
}

// The canvas pixels [*at, *at + *n) of a band.
void band_pixels(int band, int band_count, std::size_t* at, std::size_t* n)
{
    unsigned y0, y1;
    band_rows(band, band_count, canvas_tgah.Height, &y0, &y1);
    *at = std::size_t(y0) * canvas_tgah.Width;
    *n = std::size_t(y1 - y0) * canvas_tgah.Width;
}

// As for the 16-bit sums: each band's thread faults its pages in once, as
// writable, near the core that adds into them; while the reader's bands run,
// the calling thread does it alone.
void fault_in_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_pixels(band, band_count, &at, &n);
    // The fallback touches the pages by writing zeros, which is right only while the sums are
    // still empty; faulted_in keeps it from happening again after rows have been added.
    for (wide_word* part : {colour + 3 * at, colour + plane + 3 * at})
        if (!populate_for_writing(part, 3 * n * sizeof(wide_word)))
            std::fill(part, part + 3 * n, 0);
    if (!populate_for_writing(alpha + at, n * sizeof(wide_word)))
        std::fill(alpha + at, alpha + at + n, 0);
}

void fault_in_once(void*, const tga_layout&)
{
    if (faulted_in)
        return;
    faulted_in = true;
    prefer_large_pages(colour, 2 * plane * sizeof(wide_word));
    prefer_large_pages(alpha, pixels * sizeof(wide_word));
    canvas_faultIn(fault_in_band);
}

struct band_count_of_frames {
    // The alignment gives each counter its own 64-byte block, so bands counting at the same time
    // do not write to the same cache line on common processors.
    alignas(64) unsigned frames;
};
band_count_of_frames frames_of_band[BANDS_MAX];

void carry_band(void*, int band, int band_count)
{
    // The count rises even before any frame with alpha has come, but the untouched sums are left
    // alone until then. Carries fall on multiples of carry_frames, so a late first frame is
    // carried early rather than late. With shift 31, a low word of 2^31 + 5 adds 1 to high and
    // keeps 5.
    if (++frames_of_band[band].frames % carry_frames != 0 || !faulted_in)
        return;
    std::size_t at, n;
    band_pixels(band, band_count, &at, &n);
    wide_word* low = colour + 3 * at;
    wide_word* high = colour + plane + 3 * at;
    const wide_word low_mask = (wide_word(1) << shift) - 1;
    for (std::size_t i = 0; i < 3 * n; i++) {
        high[i] += low[i] >> shift;
        low[i] &= low_mask;
    }
}

void finish_band(int band, int band_count, void*)
{
    std::size_t at, n;
    band_pixels(band, band_count, &at, &n);
    const std::uint64_t opaque = std::uint64_t(linear ? linear_frames() : frames_averaged());
    const std::uint64_t frames = opaque + std::uint64_t(averaged);
    const std::size_t BLOCK = 1024;
    dword plain[3 * 1024];
    byte* out_alpha = canvas_alpha();
    const wide_word* high = colour + plane;
    for (std::size_t done = 0; done < n; done += BLOCK) {
        std::size_t count = n - done < BLOCK ? n - done : BLOCK;
        std::size_t p0 = at + done;
        // Sums no frame went into were never touched, and stay so.
        if (opaque > 0 && linear)
            linear_byteSums(3 * p0, 3 * count, plain);
        else if (opaque > 0)
            sums_byteSums(3 * p0, 3 * count, plain);
        else
            std::fill(plain, plain + 3 * count, 0);
        for (std::size_t i = 0; i < count; i++) {
            std::size_t p = p0 + i;
            // A frame without alpha weighs 255. Outside linear light, one such frame of value 100
            // and one of value 200 with alpha 51 give a = 306 and weighted = 35700, hence colour
            // 117 and alpha (306 + 1) / 2 = 153.
            std::uint64_t a = alpha[p] + 255 * opaque;
            for (std::size_t c = 0; c < 3; c++) {
                // Bits not yet carried still count here, so no last carry is needed before
                // finishing.
                std::uint64_t weighted = (std::uint64_t(high[3 * p + c]) << shift) + colour[3 * p + c]
                    + 255ull * plain[3 * i + c];
                canvas[3 * p + c] = linear ? linear_encode(linear_weightedMean(weighted, a))
                                           : weighted_mean(weighted, a);
            }
            out_alpha[p] = byte((a + frames / 2) / frames);
        }
    }
}

} // namespace

const frame_rows into_wide = {fault_in_once, sum_rows, carry_band, nullptr};

int wide_allocate(std::uint64_t n, bool in_linear_light)
{
    // Must come before the settings below, since releasing resets them along with the frame
    // counts.
    wide_release();
    linear = in_linear_light;
    shift = linear ? 24 : 31;
    carry_frames = linear ? unsigned(LINEAR_WEIGHTED_CARRY_FRAMES) : unsigned(WIDE_CARRY_FRAMES);
    pixels = std::size_t(n);
    plane = std::size_t(3 * n);
    // At least one word is requested, so a null pointer means failure even for an empty canvas.
    colour = static_cast<wide_word*>(std::calloc(n == 0 ? 1 : 2 * plane, sizeof(wide_word)));
    alpha = static_cast<wide_word*>(std::calloc(n == 0 ? 1 : n, sizeof(wide_word)));
    if (!colour || !alpha) {
        wide_release();
        return 0;
    }
    return 1;
}

void wide_release()
{
    // Freeing null does nothing, so this also serves after a half-failed allocation or a second
    // release.
    std::free(colour);
    std::free(alpha);
    colour = nullptr;
    alpha = nullptr;
    plane = pixels = 0;
    averaged = 0;
    faulted_in = false;
    linear = false;
    shift = 31;
    carry_frames = WIDE_CARRY_FRAMES;
    for (band_count_of_frames& b : frames_of_band)
        b.frames = 0;
}

int wide_average()
{
    averaged++;
    return averaged <= WIDE_FRAMES_MAX;
}

int wide_frames()
{
    return averaged;
}

void wide_finish()
{
    bands_run(finish_band, nullptr);
}
