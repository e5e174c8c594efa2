#include "frames/frame_batch_state.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "frames/thread_scratch.h"
#include "png/png_frame.h"
#include "tga/tga_runs.h"
#include "tga/tga_source.h"

namespace {

enum { BUFFER_BYTES_PER_PIXEL = 4 };

// The rows of a frame read whole are expanded into the run-length input of
// the thread's scratch, as many whole rows at a time as fit a chunk, and at
// least one, which the scratch must hold.
constexpr std::uint64_t EXPANDED_BYTES_MAX = std::uint64_t(TGA_PACKET_BYTES_MAX) + FRAME_CHUNK_BYTES;

// The window a frame read from its file is read through: pieces of this
// many bytes, or of its share of the packet buffer where that is less.
constexpr std::uint64_t FILE_WINDOW_BYTES = 2 * std::uint64_t(FRAME_CHUNK_BYTES);

bool try_take(frame_batch& b, int band)
{
    return !b.locks[band].held.load(std::memory_order_relaxed)
        && !b.locks[band].held.exchange(true, std::memory_order_acquire);
}

void give_back(frame_batch& b, int band)
{
    b.locks[band].held.store(false, std::memory_order_release);
}

int buffers_for(const frame_layout& l)
{
    return l.samples16 ? 2 : 1;
}

// Hands stored rows [first, first + count) of a frame of 16-bit samples,
// split across the frame buffers `halves`, to the consumer one at a time, each put
// together in the calling thread's scratch.
bool deliver_split(const frame_batch& b, const frame_layout& layout, byte* const halves[2], unsigned first,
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

// Expands stored rows [first, first + count) of frame `f`, read whole or
// read from its file, from its packets at `place` on, a chunk's rows at a
// time, into the calling thread's scratch, and hands each piece to the
// consumer with `take_back` as given, the first `pieces` at most (all: -1).
// Returns the pieces handed over, which is fewer than all when the consumer
// refused one or the file's packets ended early: the file was written to
// since it was marked, and b.changed is set.
int deliver_expanded(frame_batch& b, const batch_frame& f, tga_runCursor place, unsigned first, unsigned count,
                     bool take_back, int pieces)
{
    const frame_layout& l = f.layout;
    const unsigned per = frame_chunkRows(l);
    byte* const rows = scratch_mine().run_input;
    const tga_source source = frame_source(&f.fd);
    tga_runStream packets = f.way == batch_way::from_file
        ? tga_streamFrom(&source, l.pixel_offset, f.packed, std::size_t(f.packed_room))
        : tga_streamOf(f.packed, f.packed_size);
    int handed = 0;
    for (unsigned r = 0; r < count && handed != pieces; r += per, handed++) {
        const unsigned n = count - r < per ? count - r : per;
        const std::uint64_t pixels = std::uint64_t(n) * l.width;
        if (tga_expandStream(&packets, l.decoder->stored_bytes, &place, rows, pixels) != pixels) {
            b.changed.store(true, std::memory_order_relaxed);
            return handed;
        }
        if (!b.into->rows(b.into->context, l, first + r, n, rows, take_back))
            return handed;
    }
    return handed;
}

// Hands band `band`'s rows of frame `f`, read whole, to the consumer. When it
// refuses a piece, the pieces before it are taken back at once, so that the
// band keeps none of the frame's rows. Returns the consumer's verdict.
bool deliver_packed(frame_batch& b, const batch_frame& f, int band, bool take_back)
{
    const stored_band rows = frame_storedBand(f.layout, band, b.bands);
    const int handed = deliver_expanded(b, f, f.marks[band], rows.first, rows.count, take_back, -1);
    if (std::uint64_t(handed) * frame_chunkRows(f.layout) >= rows.count)
        return true;
    deliver_expanded(b, f, f.marks[band], rows.first, rows.count, true, handed);
    return false;
}

// Hands the stored rows that hold band `band`'s canvas rows of frame `f` to
// the consumer, with `take_back` as given, and, when they were added, reports
// the band done. The rows of a frame read band by band are at `stored` (the
// band's first stored row); the others' are where its way keeps them.
// Returns the consumer's verdict.
bool deliver_band(frame_batch& b, const batch_frame& f, int band, const byte* stored, bool take_back)
{
    const frame_layout& layout = f.layout;
    const stored_band rows = frame_storedBand(layout, band, b.bands);
    bool kept = rows.count == 0
        || (f.way == batch_way::from_packets || f.way == batch_way::from_file ? deliver_packed(b, f, band, take_back)
            : f.way == batch_way::band_by_band
                ? b.into->rows(b.into->context, layout, rows.first, rows.count, stored, take_back)
            : layout.samples16
                ? deliver_split(b, layout, &b.buffer[f.first_buffer], rows.first, rows.count, take_back)
                : b.into->rows(b.into->context, layout, rows.first, rows.count,
                               b.buffer[f.first_buffer] + rows.first * layout.row_bytes, take_back));
    if (kept && !take_back && b.into->band_done)
        b.into->band_done(b.into->context, band, b.bands);
    return kept;
}

void hold(frame_batch& b, int band)
{
    while (!try_take(b, band))
        bands_pause();
}

void close_file(batch_frame& f)
{
    close(f.fd);
    f.fd = -1;
}

bool unchanged(const frame_batch& b, const batch_frame& f)
{
    return same_version(b.watch->version(f.fd), f.opened);
}

// A verdict of BATCH_WHOLE for frame `f`, read to its end, stands only while
// its file is the version opened.
batch_verdict checked(const frame_batch& b, const batch_frame& f, batch_verdict v)
{
    return v == BATCH_WHOLE && !unchanged(b, f) ? BATCH_CHANGED : v;
}

// The batch verdict of a decode that did not end whole.
batch_verdict verdict_of(png_result r)
{
    return r == png_result::no_memory ? BATCH_NO_MEMORY
        : r == png_result::off_palette ? BATCH_UNDECODABLE
                                       : BATCH_SHORT;
}

// Takes the bands that frame k handed over back out: its rows are decoded
// again from the start, as they were the first time, into its thread's rows,
// unless its file was written to since: then b.changed is set. A frame
// libspng had no memory for ends the run: it is not taken back.
void take_back_streamed(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    if (f.verdict == BATCH_NO_MEMORY)
        return;
    byte* const rows = b.streams + std::size_t(f.owner) * b.stream_part;
    const frame_layout& l = f.layout;
    png_rows again;
    again.ctx = nullptr;
    png_result r = png_result::damaged;
    if (unchanged(b, f))
        r = png_rowsOpen(&again, f.fd, f.size, l.width, l.height, l.samples16, l.alpha, l.rgb16, b.png);
    for (int band = 0; band < f.delivered && r == png_result::whole; band++) {
        r = png_rowsNext(&again, rows, frame_storedBand(l, band, b.bands).count);
        if (r != png_result::whole)
            break;
        hold(b, band);
        deliver_band(b, f, band, rows, true);
        give_back(b, band);
    }
    if (again.ctx)
        png_rowsClose(&again);
    // Rows decoded again from a file written to meanwhile are not the rows
    // that were added.
    if (r == png_result::no_memory)
        f.verdict = BATCH_NO_MEMORY;
    else if (r != png_result::whole || !unchanged(b, f))
        b.changed.store(true, std::memory_order_relaxed);
}

// Decodes frame k band by band into its owner's rows and hands each band
// over as soon as its rows are there, from band 0 on, then checks the frame
// through IEND; a frame damaged or cut off has the bands it handed over
// taken back. A frame of a kind the consumer's begin was not called for
// stops after decoding its first band (f.band_ready), to go on once it has.
void stream_frame(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    byte* const rows = b.streams + std::size_t(f.owner) * b.stream_part;
    const frame_layout& l = f.layout;
    if (f.delivered == 0 && !f.band_ready) {
        const png_result opened = png_rowsOpen(&f.decoder, f.fd, f.size, l.width, l.height, l.samples16, l.alpha, l.rgb16,
                                                  b.png);
        if (opened != png_result::whole) {
            f.verdict = verdict_of(opened);
            close_file(f);
            return;
        }
    }
    png_result r = png_result::whole;
    bool kept = true;
    for (; f.delivered < b.bands; f.delivered++) {
        const int band = f.delivered;
        if (!f.band_ready && (r = png_rowsNext(&f.decoder, rows, frame_storedBand(l, band, b.bands).count)) != png_result::whole)
            break;
        f.band_ready = true;
        if (!b.begun[frame_kind(l)])
            return;
        f.band_ready = false;
        hold(b, band);
        kept = deliver_band(b, f, band, rows, false);
        give_back(b, band);
        if (!kept)
            break;
    }
    if (kept && r == png_result::whole)
        r = png_rowsEnd(&f.decoder);
    png_rowsClose(&f.decoder);
    f.verdict = !kept ? BATCH_UNDECODABLE : r == png_result::whole ? checked(b, f, BATCH_WHOLE) : verdict_of(r);
    if (f.verdict != BATCH_WHOLE && f.delivered > 0)
        take_back_streamed(b, k);
    close_file(f);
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
            kept = deliver_band(b, f, band, nullptr, false);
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
            hold(b, band);
            deliver_band(b, f, band, nullptr, true);
            give_back(b, band);
        }
    return false;
}

// Whether the file of run-length frame `f` holds its header, identification
// field and colour map; reads a colour map, which the layout then points to.
bool read_head(batch_frame& f, const tga_source& source)
{
    if (!tga_holdsPixels(f.layout, f.size))
        return false;
    if (f.layout.decoder->family == TGA_MAPPED) {
        if (!tga_readColorMap(source, f.h, &f.map))
            return false;
        f.layout.map = &f.map;
    }
    return true;
}

// The pixels of a frame whose header has been accepted, into its frame
// buffers. An interlaced PNG frame is decoded whole. Of a run-length frame:
// read_head, and expands the packets into its buffer.
batch_verdict expand_pixels(batch_frame& f, byte* const* buffers, png_memory* png)
{
    if (f.layout.png) {
        const png_result r = png_decode(f.fd, f.size, f.layout.width, f.layout.height, f.layout.samples16,
                                        f.layout.alpha, f.layout.rgb16, {buffers[0], f.layout.samples16 ? buffers[1] : nullptr},
                                        scratch_mine().png_row, png);
        return r == png_result::whole ? BATCH_WHOLE : verdict_of(r);
    }
    byte* const block = buffers[0];
    const tga_source source = frame_source(&f.fd);
    if (!read_head(f, source))
        return BATCH_SHORT;
    return tga_readRuns(source, f.layout, scratch_mine().run_input, FRAME_CHUNK_BYTES, block) ? BATCH_WHOLE
                                                                                        : BATCH_SHORT;
}

// Reads the pixel data of run-length frame `f` whole into its part of the
// packet buffer, or through its window there, after its colour map as
// expand_pixels does, and marks where the rows of each band start in its
// packets. Returns BATCH_WHOLE when the packets reach the last pixel.
batch_verdict read_packed(const frame_batch& b, batch_frame& f)
{
    const tga_source source = frame_source(&f.fd);
    if (!read_head(f, source))
        return BATCH_SHORT;
    tga_runStream packets = tga_streamFrom(&source, f.layout.pixel_offset, f.packed, std::size_t(f.packed_room));
    if (f.way == batch_way::from_packets) {
        f.packed_size = std::size_t(source.read(source.user, f.packed, f.packed_room, f.layout.pixel_offset));
        packets = tga_streamOf(f.packed, f.packed_size);
    }
    // The marks are found in one pass through the packets, in stored order:
    // a frame stored bottom row first starts with its last band.
    std::uint64_t starts[BANDS_MAX];
    tga_runCursor marks[BANDS_MAX];
    auto band_at = [&](int i) { return f.layout.top_first ? i : b.bands - 1 - i; };
    for (int i = 0; i < b.bands; i++)
        starts[i] = std::uint64_t(frame_storedBand(f.layout, band_at(i), b.bands).first) * f.layout.width;
    if (!tga_markStream(&packets, f.layout.decoder->stored_bytes, std::uint64_t(f.layout.width) * f.layout.height,
                        starts, b.bands, marks))
        return BATCH_SHORT;
    for (int i = 0; i < b.bands; i++)
        f.marks[band_at(i)] = marks[i];
    return BATCH_WHOLE;
}

// Hands run-length frame k, its packets found to reach its last pixel, over;
// a frame read from its file then closes it, which must still be the version
// opened.
void add_packed(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    f.added = true;
    if (!add_frame(b, k))
        f.verdict = BATCH_UNDECODABLE;
    if (f.way != batch_way::from_file)
        return;
    if (!unchanged(b, f))
        b.changed.store(true, std::memory_order_relaxed);
    close_file(f);
}

// Reads run-length frame k whole, or marks it through its window, and, when
// begin was called for its kind already, hands it over at once.
void read_and_add(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    f.verdict = checked(b, f, read_packed(b, f));
    if (f.way != batch_way::from_file || f.verdict != BATCH_WHOLE)
        close_file(f);
    if (f.verdict == BATCH_WHOLE && b.begun[frame_kind(f.layout)])
        add_packed(b, k);
}

// Reads frame k, the calling pool thread's now, its way.
void read_frame(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    switch (f.way) {
    case batch_way::from_packets:
    case batch_way::from_file:
        read_and_add(b, k);
        return;
    case batch_way::band_by_band:
        stream_frame(b, k);
        return;
    case batch_way::in_buffers:
        f.verdict = checked(b, f, expand_pixels(f, &b.buffer[f.first_buffer], b.png));
        close_file(f);
        return;
    }
}

// Goes on with frame k, read by an earlier run of the pool, once begin was
// called for its kind.
void resume_frame(frame_batch& b, std::size_t k)
{
    batch_frame& f = b.frames[k];
    if (f.way == batch_way::band_by_band) {
        if (f.band_ready)
            stream_frame(b, k);
    } else if (f.verdict == BATCH_WHOLE && !f.added) {
        if (f.way == batch_way::in_buffers) {
            f.added = true;
            if (!add_frame(b, k))
                f.verdict = BATCH_UNDECODABLE;
        } else {
            add_packed(b, k);
        }
    }
}

bool waits_for_begin(const batch_frame& f);

// A pool thread's share of a run: first what it left waiting for a begin in
// the runs before, then the frames left, one after another. It stops at a
// frame read band by band that waits for a begin, whose band its rows hold.
void work(int thread, int, void* context)
{
    frame_batch& b = *static_cast<frame_batch*>(context);
    for (std::size_t k = 0; k < b.resumed; k++)
        if (b.frames[k].owner == thread)
            resume_frame(b, k);
    for (;;) {
        const std::size_t k = b.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= b.taken)
            return;
        batch_frame& f = b.frames[k];
        f.owner = thread;
        read_frame(b, k);
        if (f.way == batch_way::band_by_band && waits_for_begin(f))
            return;
    }
}

// Whether frame `f`, once the pool has read the batch, waits for the
// consumer's begin for its kind before it is handed over.
bool waits_for_begin(const batch_frame& f)
{
    return f.way == batch_way::band_by_band ? f.band_ready : f.verdict == BATCH_WHOLE && !f.added;
}

// Whether frame `f` is decoded band by band.
bool streams(const frame_batch& b, const frame_layout& l)
{
    return b.streams && l.png && !l.interlaced;
}

// The bytes of `file`'s pixel data and what follows it.
std::uint64_t packed_bytes(const frame_file& file)
{
    return file.size > file.layout.pixel_offset ? file.size - file.layout.pixel_offset : 0;
}

// The window of a frame read from its file: its thread's share of the packet
// buffer, at most FILE_WINDOW_BYTES.
std::uint64_t window_bytes(const frame_batch& b)
{
    const std::uint64_t share = b.packet_bytes / std::uint64_t(b.threads);
    return share < FILE_WINDOW_BYTES ? share : FILE_WINDOW_BYTES;
}

// The way a run-length frame expanded from its packets is read: whole, when
// its pixel data (with what follows them) are no more than its share of the
// packet buffer, so that a batch of such frames takes one a pool thread;
// else from its file, through a window that holds the longest packet.
batch_way packet_way(const frame_batch& b, const frame_file& file)
{
    return packed_bytes(file) <= b.packet_bytes / std::uint64_t(b.threads) || window_bytes(b) <= TGA_PACKET_BYTES_MAX
        ? batch_way::from_packets
        : batch_way::from_file;
}

// The bytes of the packet buffer that `file`, expanded from its packets,
// takes.
std::uint64_t packet_need(const frame_batch& b, const frame_file& file)
{
    return packet_way(b, file) == batch_way::from_file ? window_bytes(b) : packed_bytes(file);
}

// Whether `file` is a run-length frame expanded from its packets: when its
// rows fit the scratch they are expanded into and its pixel data the whole
// packet buffer. The frames too big for it are expanded into frame buffers.
bool expands_packets(const frame_batch& b, const frame_file& file)
{
    return b.packets && file.layout.run_length && !file.layout.png && file.layout.row_bytes <= EXPANDED_BYTES_MAX
        && packed_bytes(file) <= b.packet_bytes;
}

// The frames a batch takes: as many as it holds when frames read band by
// band need no frame buffer, and run-length frames only as many as fit the
// packet buffer; one a pool thread when only frames read from their packets
// need none; else one a frame buffer and no more than the pool's threads;
// without the batch's memory (`batched` false), one at a time.
std::size_t room_of(const frame_batch& b, bool batched)
{
    const int threads = b.threads;
    if (b.streams)
        return BATCH_FRAMES_MAX;
    if (b.packets)
        return std::size_t(threads);
    const int buffers = batched ? FRAME_BUFFERS : 0;
    const int room = buffers < threads ? buffers : threads;
    return room == 0 ? 1 : std::size_t(room);
}

} // namespace

std::uint64_t batch_streamPart(unsigned width, unsigned height, int bands)
{
    unsigned tallest = 0;
    for (int band = 0; band < bands; band++) {
        unsigned y0, y1;
        band_rows(band, bands, height, &y0, &y1);
        tallest = y1 - y0 > tallest ? y1 - y0 : tallest;
    }
    return std::uint64_t(tallest) * png_rowBytes(width, true, true, false);
}

std::uint64_t batch_streamBytes(unsigned width, unsigned height, int bands, int threads)
{
    return batch_streamPart(width, height, bands) * std::uint64_t(threads);
}

int batch_allocateStreams(batch_memory* m, unsigned width, unsigned height, int bands, int threads)
{
    std::free(m->streams);
    m->stream_part = batch_streamPart(width, height, bands);
    m->stream_threads = threads;
    m->stream_width = width;
    m->stream_height = height;
    const std::uint64_t bytes = m->stream_part * std::uint64_t(threads);
    m->streams = static_cast<byte*>(std::malloc(bytes == 0 ? 1 : bytes));
    return m->streams != nullptr;
}

std::uint64_t batch_packetBytes(std::uint64_t pixels, int buffers, int threads)
{
    const std::uint64_t bytes = std::uint64_t(buffers) * pixels * BUFFER_BYTES_PER_PIXEL;
    const std::uint64_t least = std::uint64_t(threads < 1 ? 1 : threads) * FRAME_CHUNK_BYTES;
    return bytes < least ? least : bytes;
}

int batch_allocatePackets(batch_memory* m, std::uint64_t bytes)
{
    std::free(m->packets);
    m->packets = static_cast<byte*>(std::malloc(bytes == 0 ? 1 : bytes));
    m->packet_bytes = m->packets ? bytes : 0;
    return m->packets != nullptr;
}

void batch_release(batch_memory* m)
{
    std::free(m->streams);
    m->streams = nullptr;
    m->stream_part = 0;
    m->stream_threads = 0;
    m->stream_width = m->stream_height = 0;
    std::free(m->packets);
    m->packets = nullptr;
    m->packet_bytes = 0;
}

void batch_begin(frame_batch* b, byte* const buffers[FRAME_BUFFERS], const batch_memory* memory, const frame_rows& into,
                 int bands, const file_watch* watch)
{
    for (int k = 0; k < FRAME_BUFFERS; k++)
        b->buffer[k] = buffers[k];
    b->buffer_count = 0;
    while (b->buffer_count < FRAME_BUFFERS && b->buffer[b->buffer_count])
        b->buffer_count++;
    // Frames decoded band by band need no frame buffer: a batch takes one a
    // pool thread, when the pool's threads and the reader's bands fit the
    // rows allocated.
    b->streams = nullptr;
    b->stream_part = 0;
    if (memory && memory->streams && bands_count() <= memory->stream_threads
        && batch_streamPart(memory->stream_width, memory->stream_height, bands) <= memory->stream_part) {
        b->streams = memory->streams;
        b->stream_part = memory->stream_part;
    }
    // Nor do run-length frames read whole, as many as their packets fit.
    b->packets = memory ? memory->packets : nullptr;
    b->packet_bytes = b->packets ? memory->packet_bytes : 0;
    b->threads = bands_count();
    b->room = room_of(*b, memory != nullptr);
    for (bool& k : b->begun)
        k = false;
    b->changed.store(false, std::memory_order_relaxed);
    b->starved_from = ~0u;
    b->png = memory ? memory->png : nullptr;
    b->into = &into;
    b->watch = watch;
    b->bands = bands;
    for (band_lock& l : b->locks)
        l.held.store(false, std::memory_order_relaxed);
    batch_clear(b);
}

bool batch_fits(const frame_batch* b, const frame_file& file)
{
    if (b->taken >= b->room)
        return false;
    if (expands_packets(*b, file))
        return b->packets_used + packet_need(*b, file) <= b->packet_bytes;
    return streams(*b, file.layout) || b->buffers_used + buffers_for(file.layout) <= b->buffer_count;
}

bool batch_take(frame_batch* b, const frame_file& file, unsigned number)
{
    batch_frame& f = b->frames[b->taken++];
    f.delivered = 0;
    f.band_ready = false;
    f.added = false;
    f.packed = nullptr;
    f.first_buffer = -1;
    if (expands_packets(*b, file)) {
        f.way = packet_way(*b, file);
        f.packed = b->packets + b->packets_used;
        f.packed_room = packet_need(*b, file);
        b->packets_used += f.packed_room;
    } else if (streams(*b, file.layout)) {
        f.way = batch_way::band_by_band;
    } else {
        f.way = batch_way::in_buffers;
        f.first_buffer = b->buffers_used;
        b->buffers_used += buffers_for(file.layout);
    }
    f.number = number;
    f.fd = file.fd;
    f.size = file.size;
    f.opened = file.opened;
    f.h = file.header;
    f.layout = file.layout;
    f.verdict = BATCH_SHORT;
    return b->taken >= b->room || (!b->streams && !b->packets && b->buffers_used >= b->buffer_count);
}

void batch_run(frame_batch* b)
{
    scratch_lend(SCRATCH_RUN_INPUT);
    b->resumed = 0;
    b->next.store(0, std::memory_order_relaxed);
    // Each run reads frames until none is left or every thread waits for a
    // begin; begin is called on this thread between runs. A run after the
    // first goes on with what waited and may find frames of a kind not begun
    // yet: at most a run more for each kind.
    for (;;) {
        bands_run(work, b);
        const std::size_t next = b->next.load(std::memory_order_relaxed);
        const std::size_t read = next < b->taken ? next : b->taken;
        bool waiting = false;
        for (std::size_t k = 0; k < read; k++) {
            const batch_frame& f = b->frames[k];
            if (waits_for_begin(f)) {
                b->into->begin(b->into->context, f.layout);
                b->begun[frame_kind(f.layout)] = true;
                waiting = true;
            }
        }
        if (!waiting && read == b->taken)
            break;
        b->resumed = read;
    }
    scratch_lend(SCRATCH_FREE);
    for (std::size_t k = 0; k < b->taken; k++)
        if (b->frames[k].verdict == BATCH_NO_MEMORY && b->frames[k].number < b->starved_from)
            b->starved_from = b->frames[k].number;
}

void batch_clear(frame_batch* b)
{
    b->taken = 0;
    b->buffers_used = 0;
    b->packets_used = 0;
}

bool batch_changed(const frame_batch* b)
{
    return b->changed.load(std::memory_order_relaxed);
}

unsigned batch_starvedFrom(const frame_batch* b)
{
    return b->starved_from;
}
