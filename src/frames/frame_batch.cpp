#include "frames/frame_batch.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "frames/thread_scratch.h"
#include "png/png_frame.h"
#include "tga/tga_source.h"

namespace {

enum { SLOT_BYTES_PER_PIXEL = 4, FRAME_BUFFERS = 2 };

bool try_take(frame_batch& b, int band)
{
    return !b.locks[band].held.load(std::memory_order_relaxed)
        && !b.locks[band].held.exchange(true, std::memory_order_acquire);
}

void give_back(frame_batch& b, int band)
{
    b.locks[band].held.store(false, std::memory_order_release);
}

int slots_for(const tga_layout& l)
{
    return l.samples16 ? 2 : 1;
}

// Hands stored rows [first, first + count) of a frame of 16-bit samples,
// split across the slots `halves`, to the consumer one at a time, each put
// together in the calling thread's scratch.
bool deliver_split(const frame_batch& b, const tga_layout& layout, byte* const halves[2], unsigned first,
                   unsigned count, bool take_back)
{
    byte* const row = scratch_mine().png_row;
    const std::size_t half = layout.row_bytes / 2;
    for (unsigned r = first; r < first + count; r++) {
        std::memcpy(row, halves[0] + r * half, half);
        std::memcpy(row + half, halves[1] + r * half, half);
        if (!b.into->rows(b.into->context, layout, r, 1, row, take_back)) {
            // Rows of 16-bit samples are never refused; were one, the rows
            // before it would have to go back too.
            std::abort();
        }
    }
    return true;
}

// Hands the stored rows that hold band `band`'s canvas rows of frame `f`, in
// the slots from `slot` on, to the consumer, with `take_back` as given, and,
// when they were added, reports the band done. Returns the consumer's verdict.
bool deliver_band(const frame_batch& b, const batch_frame& f, int band, bool take_back)
{
    const tga_layout& layout = f.layout;
    unsigned y0, y1;
    band_rows(band, b.bands, layout.height, &y0, &y1);
    unsigned first = layout.top_first ? y0 : layout.height - y1;
    bool kept = y1 == y0
        || (layout.samples16 ? deliver_split(b, layout, &b.slot[f.slot], first, y1 - y0, take_back)
                             : b.into->rows(b.into->context, layout, first, y1 - y0,
                                            b.slot[f.slot] + first * layout.row_bytes, take_back));
    if (kept && !take_back && b.into->band_done)
        b.into->band_done(b.into->context, band, b.bands);
    return kept;
}

// Hands frame k's rows to the consumer, each band when no other thread has
// it, starting at a band of its own; on a refusal takes the bands it added
// back. Returns whether every band kept its rows.
bool add_frame(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    const int bands = b.bands;
    bool added[BANDS_MAX] = {};
    int left = bands;
    const int start = int(k * std::size_t(bands) / b.taken);
    bool kept = true;
    while (left > 0 && kept) {
        bool took = false;
        for (int i = 0; i < bands && kept; i++) {
            int band = (start + i) % bands;
            if (added[band] || !try_take(b, band))
                continue;
            kept = deliver_band(b, f, band, false);
            give_back(b, band);
            added[band] = kept;
            left -= kept;
            took = true;
        }
        if (!took)
            bands_pause();
    }
    if (kept)
        return true;
    for (int band = 0; band < bands; band++)
        if (added[band]) {
            while (!try_take(b, band))
                bands_pause();
            deliver_band(b, f, band, true);
            give_back(b, band);
        }
    return false;
}

// The pixels of a frame whose header has been accepted, into its slots. A
// PNG frame is decoded whole. Of a run-length frame: checks that the file
// holds its header, identification field and colour map, reads a colour map,
// which the layout then points to, and expands the packets into its slot.
batch_verdict expand_pixels(batch_frame& f, byte* const* slots)
{
    if (f.layout.png)
        return png_decode(f.fd, f.size, f.layout.width, f.layout.height, f.layout.samples16, f.layout.alpha,
                          {slots[0], f.layout.samples16 ? slots[1] : nullptr}, scratch_mine().png_row)
            ? BATCH_WHOLE
            : BATCH_SHORT;
    byte* const block = slots[0];
    if (!tga_holdsPixels(f.layout, f.size))
        return BATCH_SHORT;
    const tga_source source = frame_source(&f.fd);
    if (f.layout.decoder->family == TGA_MAPPED) {
        if (!tga_readColorMap(source, f.h, &f.map))
            return BATCH_SHORT;
        f.layout.map = &f.map;
    }
    return tga_readRuns(source, f.layout, scratch_mine().runs, FRAME_CHUNK_BYTES, block) ? BATCH_WHOLE
                                                                                        : BATCH_SHORT;
}

void expand(int thread, int, void* context)
{
    frame_batch& b = *static_cast<frame_batch*>(context);
    std::size_t k = std::size_t(thread);
    if (k >= b.taken)
        return;
    batch_frame& f = b.frames[k];
    f.verdict = expand_pixels(f, &b.slot[f.slot]);
    close(f.fd);
    f.fd = -1;
}

void add(int thread, int, void* context)
{
    frame_batch& b = *static_cast<frame_batch*>(context);
    std::size_t k = std::size_t(thread);
    if (k < b.taken && b.frames[k].verdict == BATCH_WHOLE && !add_frame(b, k))
        b.frames[k].verdict = BATCH_UNDECODABLE;
}

} // namespace

int batch_slots(int threads)
{
    return threads < FRAME_BUFFERS ? FRAME_BUFFERS : threads < BATCH_SLOTS_MAX ? threads : BATCH_SLOTS_MAX;
}

std::uint64_t batch_bytes(std::uint64_t pixels, int slots)
{
    return std::uint64_t(slots - FRAME_BUFFERS) * pixels * SLOT_BYTES_PER_PIXEL;
}

int batch_allocate(batch_memory* m, std::uint64_t pixels, int slots)
{
    batch_release(m);
    for (int k = FRAME_BUFFERS; k < slots; k++)
        if (!(m->extra[k] = static_cast<byte*>(std::malloc(pixels == 0 ? 1 : pixels * SLOT_BYTES_PER_PIXEL)))) {
            batch_release(m);
            return 0;
        }
    m->slots = slots;
    return 1;
}

void batch_release(batch_memory* m)
{
    for (byte*& b : m->extra) {
        std::free(b);
        b = nullptr;
    }
    m->slots = 0;
}

void batch_start(frame_batch* b, byte* const buffers[2], const batch_memory* memory, const frame_rows& into,
                 int bands)
{
    const int slots = memory ? memory->slots : 0;
    for (int k = 0; k < BATCH_SLOTS_MAX; k++)
        b->slot[k] = k < FRAME_BUFFERS ? buffers[k] : k < slots ? memory->extra[k] : nullptr;
    b->room = std::size_t(slots < bands_count() ? slots : bands_count());
    if (b->room == 0)
        b->room = 1; // slot 0 is there without an allocation
    b->into = &into;
    b->bands = bands;
    b->slot_count = 0;
    while (b->slot_count < BATCH_SLOTS_MAX && b->slot[b->slot_count])
        b->slot_count++;
    b->slots_used = 0;
    b->taken = 0;
    for (band_lock& l : b->locks)
        l.held.store(false, std::memory_order_relaxed);
}

bool batch_fits(const frame_batch* b, const frame_file& file)
{
    return b->taken < b->room && b->slots_used + slots_for(file.layout) <= b->slot_count;
}

bool batch_take(frame_batch* b, const frame_file& file, unsigned number)
{
    batch_frame& f = b->frames[b->taken++];
    f.slot = b->slots_used;
    b->slots_used += slots_for(file.layout);
    f.number = number;
    f.fd = file.fd;
    f.size = file.size;
    f.h = file.header;
    f.layout = file.layout;
    f.verdict = BATCH_SHORT;
    return b->taken >= b->room || b->slots_used >= b->slot_count;
}

void batch_run(frame_batch* b)
{
    bands_run(expand, b);
    for (std::size_t k = 0; k < b->taken; k++)
        if (b->frames[k].verdict == BATCH_WHOLE)
            b->into->begin(b->into->context, b->frames[k].layout);
    bands_run(add, b);
}

void batch_drop(frame_batch* b)
{
    for (std::size_t k = 0; k < b->taken; k++)
        close(b->frames[k].fd);
    b->taken = 0;
    b->slots_used = 0;
}
