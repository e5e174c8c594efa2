#include "frames/frame_reader_state.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "frames/frame_cached.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "platform/read_at.h"
#include "tga/tga_source.h"

namespace {

// `announced` counts the frames submitted; this bit says no more will come.
constexpr unsigned STOP = 1u << 31;

// The one reader: frame_reader.h says why it is the module's.
frame_reader the_reader;

frame_in_flight& in_flight_of(frame_reader& r, unsigned frame)
{
    return r.in_flight[frame % FRAMES_IN_FLIGHT];
}

void publish(std::atomic<unsigned>& a, unsigned v, wait_word* word)
{
    a.store(v, std::memory_order_release);
    word_bump(word);
}

// Calls `ready` until it returns true, sleeping on `word` between calls;
// with `ahead`, does the reader's work ahead instead while there is some.
// It does not poll: a thread that polls between frames takes its core from
// a band that has work, and the word wakes it as soon as what it waits for
// may have come.
template <class Ready>
void wait_until(frame_reader& r, wait_word& word, Ready ready, bool ahead = false)
{
    for (;;) {
        unsigned seen = word_seen(word);
        if (ready())
            return;
        if (ahead && r.ahead.one && r.ahead.one(r.ahead.context))
            continue;
        word_sleep(&word, seen);
    }
}

unsigned count_of(const std::atomic<unsigned>& a)
{
    return a.load(std::memory_order_acquire) & ~STOP;
}

// The stored rows of band `band` of a frame, and its chunks: the last one
// takes the rows that do not fill a chunk, since a read of its own for a
// band's last few rows would cost a call more.
struct band_span {
    unsigned first_row, end_row, chunks;
};

band_span span_of(frame_reader& r, const frame_in_flight& f, int band)
{
    const stored_band rows = frame_storedBand(f.layout, band, r.band_count);
    band_span b;
    b.first_row = rows.first;
    b.end_row = rows.first + rows.count;
    unsigned n = rows.count / f.chunk_rows;
    b.chunks = n == 0 && rows.count > 0 ? 1 : n;
    return b;
}

void chunk_rows(const frame_in_flight& f, const band_span& b, unsigned chunk, unsigned* row, unsigned* rows)
{
    *row = b.first_row + chunk * f.chunk_rows;
    *rows = chunk + 1 == b.chunks ? b.end_row - *row : f.chunk_rows;
}

// Reads stored rows [row, row + rows) of `f` where they are to be kept:
// into the frame buffer, or for a leased frame into the calling thread's
// scratch. Rows that came with the head are in the buffer already. Returns
// where they are, nullptr when the read came up short.
const byte* read_rows(const frame_in_flight& f, unsigned row, unsigned rows)
{
    std::uint64_t length = rows * f.layout.row_bytes, at = row * f.layout.row_bytes;
    if (at + length <= f.in_buffer)
        return f.buffer + at;
    byte* into = f.leased ? scratch_mine().leased_chunk : f.buffer + at;
    return read_at(f.fd, into, length, f.layout.pixel_offset + at) == length ? into : nullptr;
}

// Whether `f`'s file is still the version that was opened: a leased frame's
// lease unbroken tells it at the cost of one fcntl, else its version does.
bool unchanged(const frame_reader& r, const frame_in_flight& f)
{
    return (f.leased && r.watch->lease_unbroken(f.fd)) || same_version(r.watch->version(f.fd), f.opened);
}

bool read_chunk(frame_reader& r, frame_in_flight& f, const band_span& b, unsigned chunk)
{
    unsigned row, rows;
    chunk_rows(f, b, chunk, &row, &rows);
    const byte* stored = read_rows(f, row, rows);
    if (!stored)
        return false;
    if (r.into.rows(r.into.context, f.layout, row, rows, stored, false))
        return true;
    f.refused.store(true, std::memory_order_relaxed);
    return false;
}

// Hands back the first `chunks` chunks of band span `b` of `f`. A leased
// frame's chunks are read again: they are what was delivered as long as the
// file is unchanged after the reads, else the frame is lost.
void take_back(frame_reader& r, frame_in_flight& f, const band_span& b, unsigned chunks)
{
    for (unsigned chunk = 0; chunk < chunks; chunk++) {
        unsigned row, rows;
        chunk_rows(f, b, chunk, &row, &rows);
        const byte* stored = f.leased ? read_rows(f, row, rows) : f.buffer + std::uint64_t(row) * f.layout.row_bytes;
        if (stored)
            r.into.rows(r.into.context, f.layout, row, rows, stored, true);
        else
            r.lost.store(true, std::memory_order_relaxed);
    }
    if (f.leased && chunks > 0 && !unchanged(r, f))
        r.lost.store(true, std::memory_order_relaxed);
}

// Moves settled_through past the frames that are settled: done and, when
// given up, taken back by every band. Any thread may call it.
void advance_settled(frame_reader& r)
{
    for (;;) {
        unsigned t = count_of(r.settled_through);
        if (t >= count_of(r.done_through)
            || in_flight_of(r, t).settled.load(std::memory_order_acquire) < r.band_count)
            return;
        if (r.settled_through.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel))
            word_bump(&r.settle_ticks);
    }
}

// Hands back this band's rows of frame `t`, which is done, if it was given
// up. A frame read whole is settled as soon as it is done, and its record
// may take frame t + FRAMES_IN_FLIGHT before this band comes here: so
// whether t was given up is read from its verdict, never from the record. A
// frame given up keeps its record and its buffer until every band has
// handed its rows back.
void settle(frame_reader& r, int band, unsigned t)
{
    band_progress& me = r.bands[band];
    me.next_to_settle = t + 1;
    if (r.verdicts[t % FRAME_VERDICTS].load(std::memory_order_relaxed) == VERDICT_WHOLE)
        return;
    frame_in_flight& f = in_flight_of(r, t);
    // Frame t + FRAMES_IN_FLIGHT waits in claim_record until t has settled,
    // which takes this band's count below: the record still holds t.
    assert(f.number == t && "a frame given up keeps its record until every band has settled it");
    unsigned delivered = me.delivered[t % FRAMES_IN_FLIGHT];
    if (delivered > 0)
        take_back(r, f, span_of(r, f, band), delivered);
    if (f.settled.fetch_add(1, std::memory_order_acq_rel) + 1 == r.band_count)
        advance_settled(r);
}

// Settles, for this band, the frames that are done.
void settle_done(frame_reader& r, int band)
{
    unsigned done = count_of(r.done_through);
    while (r.bands[band].next_to_settle < done)
        settle(r, band, r.bands[band].next_to_settle);
}

// Settles, for this band, every frame before `frame`, waiting until each is done.
void settle_before(frame_reader& r, int band, unsigned frame)
{
    while (r.bands[band].next_to_settle < frame) {
        wait_until(r, r.settle_ticks, [&] { return count_of(r.done_through) > r.bands[band].next_to_settle; });
        settle_done(r, band);
    }
}

// A frame that is not in the page cache comes from the disk faster as one
// stream in file order than as the bands' reads at their own offsets
// (docs/performance.md). Band 0 reads it all while the other bands wait,
// and hands back at once what it had delivered when the frame is given up.
void read_in_order(frame_reader& r, frame_in_flight& f, unsigned frame)
{
    wait_until(r, r.settle_ticks, [&] { return count_of(r.settled_through) >= frame; });
    int n = r.band_count;
    int reached = n;
    unsigned delivered = 0;
    for (int i = 0; i < n && reached == n; i++) {
        int band = f.layout.top_first ? i : n - 1 - i;
        band_span b = span_of(r, f, band);
        for (delivered = 0; delivered < b.chunks; delivered++)
            if (!read_chunk(r, f, b, delivered)) {
                f.given_up.store(true, std::memory_order_relaxed);
                reached = i;
                break;
            }
    }
    if (reached < n)
        for (int i = 0; i <= reached; i++) {
            int band = f.layout.top_first ? i : n - 1 - i;
            band_span b = span_of(r, f, band);
            take_back(r, f, b, i < reached ? b.chunks : delivered);
        }
    f.read_whole.store(true, std::memory_order_release);
    word_bump(&r.band_ticks);
}

// Asks the disk for this band's rows of frame `f`, found outside the page
// cache: the bands ask at once, each for its own rows, where one thread
// would take as long to ask as the disk to read them.
void ask_for_rows(frame_reader& r, const frame_in_flight& f, int band)
{
    band_span b = span_of(r, f, band);
    std::uint64_t at = std::uint64_t(b.first_row) * f.layout.row_bytes;
    std::uint64_t length = std::uint64_t(b.end_row - b.first_row) * f.layout.row_bytes;
    if (length > 0)
        posix_fadvise(f.fd, off_t(f.layout.pixel_offset + at), off_t(length), POSIX_FADV_WILLNEED);
}

// Reads this band's chunks of `f`, which is in the page cache, until one
// fails or another band gave the frame up; counts them in *delivered.
void read_band(frame_reader& r, frame_in_flight& f, int band, unsigned* delivered)
{
    band_span b = span_of(r, f, band);
    while (*delivered < b.chunks && !f.given_up.load(std::memory_order_relaxed)) {
        if (!read_chunk(r, f, b, *delivered)) {
            f.given_up.store(true, std::memory_order_relaxed);
            return;
        }
        ++*delivered;
    }
}

// Gives frame `frame` its verdict and publishes it done, on the band that
// finished it last, once the frame's last read is behind.
void finish_frame(frame_reader& r, frame_in_flight& f, unsigned frame)
{
    const frame_verdict verdict = f.refused.load(std::memory_order_relaxed) ? VERDICT_REFUSED
        : f.given_up.load(std::memory_order_relaxed)                       ? VERDICT_SHORT
        : unchanged(r, f)                                                   ? VERDICT_WHOLE
                                                                            : VERDICT_CHANGED;
    r.verdicts[frame % FRAME_VERDICTS].store(verdict, std::memory_order_relaxed);
    if (verdict == VERDICT_WHOLE)
        f.settled.store(r.band_count, std::memory_order_release);
    publish(r.done_through, frame + 1, &r.settle_ticks);
    // Every band hands back its rows of a frame given up, a band waiting
    // for the next frame too: the frame FRAMES_IN_FLIGHT after it waits
    // for that.
    if (verdict != VERDICT_WHOLE)
        word_bump(&r.band_ticks);
    advance_settled(r);
}

// One band's share of one frame, then what is done settled.
void band_step(frame_reader& r, int band, unsigned frame)
{
    frame_in_flight& f = in_flight_of(r, frame);
    band_progress& me = r.bands[band];
    if (f.from_disk)
        ask_for_rows(r, f, band);
    unsigned& delivered = me.delivered[frame % FRAMES_IN_FLIGHT];
    delivered = 0;
    if (f.from_disk) {
        settle_before(r, band, frame);
        if (band == 0)
            read_in_order(r, f, frame);
        else
            wait_until(r, r.band_ticks, [&] { return f.read_whole.load(std::memory_order_acquire); }, true);
    } else {
        read_band(r, f, band, &delivered);
    }
    if (r.into.band_done)
        r.into.band_done(r.into.context, band, r.band_count);
    if (f.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == r.band_count)
        finish_frame(r, f, frame);
    settle_done(r, band);
}

void band_loop(int thread, int, void* context)
{
    frame_reader& r = *static_cast<frame_reader*>(context);
    const int band = thread - r.first_reading_thread;
    unsigned frame = r.launched_at;
    for (;; frame++) {
        // Frames done meanwhile are settled while waiting: the next frame
        // may wait for that.
        wait_until(r, r.band_ticks, [&] {
            settle_done(r, band);
            unsigned a = r.announced.load(std::memory_order_acquire);
            return (a & ~STOP) > frame || (a & STOP);
        }, true);
        if (count_of(r.announced) <= frame)
            break;
        band_step(r, band, frame);
    }
    settle_before(r, band, frame);
}

void close_in_flight(frame_reader& r)
{
    fds_closeAll(&r.closing);
    for (frame_in_flight& f : r.in_flight) {
        if (f.fd >= 0)
            close(f.fd);
        f.fd = -1;
    }
}

// Lets every banded frame submitted settle and stops the bands' reading, so
// that the pool is free.
void park_bands(frame_reader& r)
{
    if (!r.launched)
        return;
    const unsigned banded = count_of(r.announced);
    if (r.first_reading_thread == 0)
        settle_before(r, 0, banded);
    publish(r.announced, banded | STOP, &r.band_ticks);
    bands_wait();
    scratch_lend(SCRATCH_FREE);
    r.launched = false;
}

// Runs the batch waiting, if any, once the banded frames before it have
// settled, and gives its frames their verdicts. Its frames are settled once
// done: their rows are taken back, if need be, within the batch.
void run_batch(frame_reader& r)
{
    frame_batch* b = &r.batch;
    const std::size_t taken = batch_taken(b);
    if (taken == 0)
        return;
    park_bands(r);
    // The banded frames are done with their files, which the batch may need
    // the descriptors of.
    close_in_flight(r);
    batch_run(b);
    for (std::size_t k = 0; k < taken; k++) {
        const batch_verdict v = batch_verdictOf(b, k);
        const frame_verdict verdict = v == BATCH_WHOLE ? VERDICT_WHOLE
            : v == BATCH_UNDECODABLE                   ? VERDICT_REFUSED
            : v == BATCH_CHANGED                       ? VERDICT_CHANGED
                                                       : VERDICT_SHORT;
        r.verdicts[batch_number(b, k) % FRAME_VERDICTS].store(verdict, std::memory_order_relaxed);
    }
    const unsigned through = batch_number(b, taken - 1) + 1;
    batch_clear(b);
    for (band_progress& p : r.bands)
        p.next_to_settle = through;
    r.released = through;
    publish(r.done_through, through, &r.settle_ticks);
    publish(r.settled_through, through, &r.settle_ticks);
}

// Reads the colour map of a colour-mapped frame into the next of the maps
// that the reader keeps, and points `layout` at it. Returns 0 when the file
// does not hold it.
int read_map(frame_reader& r, const frame_file& file, frame_layout* layout)
{
    if (layout->decoder->family != TGA_MAPPED)
        return 1;
    tga_colorMap* map = &r.maps[r.next_map % (FRAMES_IN_FLIGHT + 1)];
    if (!tga_readColorMap(frame_source(&file.fd), file.header, map))
        return 0;
    layout->map = map;
    r.next_map++;
    return 1;
}

// Which way a frame goes: run-length and PNG frames into the batch, every
// other kind to the bands.
enum class frame_way { banded, batched };

frame_way route(const frame_file& file)
{
    return file.layout.run_length || file.layout.png ? frame_way::batched : frame_way::banded;
}

// Takes `file` into the batch, which runs first when it has no room for it
// and after when it is full.
void submit_to_batch(frame_reader& r, const frame_file& file, unsigned frame)
{
    r.last_from_disk = false;
    r.submitted = frame + 1;
    if (!batch_fits(&r.batch, file))
        run_batch(r);
    if (batch_take(&r.batch, file, frame))
        run_batch(r);
}

// What a banded frame needs before it has a record in flight.
struct prepared_frame {
    frame_layout layout;    // the file's, pointing to its colour map
    bool unmapped;         // its colour map is not in the file: given up before a row is read
    bool from_disk;        // outside the page cache
    bool leased;           // under a read lease
    bool buffered;         // read into a frame buffer: neither leased nor unmapped
    std::uint64_t in_head; // the pixel bytes that came with the head
};

// Reads the frame's colour map, calls the consumer's begin, and probes the
// page cache and the lease: what needs no record is done before waiting for
// one, since the bands may be waiting for this frame.
prepared_frame prepare(frame_reader& r, const frame_file& file)
{
    prepared_frame p;
    p.layout = file.layout;
    p.unmapped = !read_map(r, file, &p.layout);
    if (!p.unmapped)
        r.into.begin(r.into.context, p.layout);
    p.from_disk = !p.unmapped && r.band_count > 1 && !frame_cached(file.fd, p.layout);
    p.in_head = 0;
    if (file.head_bytes > p.layout.pixel_offset)
        p.in_head = std::min(file.head_bytes - p.layout.pixel_offset, p.layout.pixel_bytes);
    // Rows of at most a chunk's bytes make every chunk fit the scratch. A
    // leased frame reads its head's rows again too, so that it needs no
    // frame buffer.
    p.leased = r.lease && !p.unmapped && p.in_head < p.layout.pixel_bytes && p.layout.row_bytes <= FRAME_CHUNK_BYTES
        && r.watch->lease_take(file.fd);
    p.buffered = !p.leased && !p.unmapped;
    return p;
}

// Hands the files of settled frames to `closing`, all but those of the two
// frames before `frame`: a run keeps no more than two banded frames' files
// open besides the one submitted, so that a frame the system could not open
// for want of descriptors finds the others closed once frames_flush closes
// `closing`.
void release_settled(frame_reader& r, unsigned frame)
{
    for (unsigned settled = count_of(r.settled_through); r.released + 2 <= frame && r.released < settled;
         r.released++) {
        frame_in_flight& done = in_flight_of(r, r.released);
        if (done.number == r.released) {
            fds_closeLater(&r.closing, done.fd);
            done.fd = -1;
        }
    }
}

// Waits until frame `frame` may take its record, the frame FRAMES_IN_FLIGHT
// before it settled, and, when `buffered`, its frame buffer, the frame before
// it there settled; then releases the files of settled frames. Returns the
// buffer.
unsigned claim_record(frame_reader& r, unsigned frame, bool buffered)
{
    // A single band settles each frame at the end of its own share, so one
    // buffer serves every frame then, and stays in cache.
    const unsigned buffer = r.band_count == 1 ? 0 : r.given % FRAME_BUFFERS;
    wait_until(r, r.settle_ticks, [&] {
        if (r.first_reading_thread == 0)
            settle_done(r, 0);
        unsigned settled = count_of(r.settled_through);
        return (frame < FRAMES_IN_FLIGHT || settled > frame - FRAMES_IN_FLIGHT)
            && (!buffered || settled >= r.buffer_until[buffer]);
    });
    release_settled(r, frame);
    return buffer;
}

// Fills `f`, the record claimed for frame `frame`, from `file` as prepared,
// giving it frame buffer `buffer` when it is buffered.
void fill_record(frame_reader& r, frame_in_flight& f, unsigned frame, const frame_file& file, const prepared_frame& p,
                 unsigned buffer)
{
    f.number = frame;
    f.fd = file.fd;
    f.layout = p.layout;
    f.buffer = nullptr;
    f.in_buffer = 0;
    f.opened = file.opened;
    if (p.buffered) {
        f.buffer = r.buffers[buffer];
        r.buffer_until[buffer] = frame + 1;
        r.given++;
        f.in_buffer = p.in_head;
        // The submitting thread as the one band reads and settles the frame
        // before frames_submit returns, while the head is valid: a frame that
        // came whole with its head is read from there, and never written.
        if (r.first_reading_thread == 0 && r.band_count == 1 && p.in_head == p.layout.pixel_bytes)
            f.buffer = const_cast<byte*>(file.head + p.layout.pixel_offset);
        else if (p.in_head > 0)
            std::memcpy(f.buffer, file.head + p.layout.pixel_offset, p.in_head);
    }
    f.chunk_rows = frame_chunkRows(p.layout);
    f.from_disk = p.from_disk;
    r.last_from_disk = p.from_disk;
    f.leased = p.leased;
    f.given_up.store(p.unmapped, std::memory_order_relaxed);
    f.refused.store(false, std::memory_order_relaxed);
    f.read_whole.store(false, std::memory_order_relaxed);
    f.finished.store(0, std::memory_order_relaxed);
    f.settled.store(0, std::memory_order_relaxed);
}

// Starts the bands at `frame` when they are parked: every frame before it
// is settled.
void launch(frame_reader& r, unsigned frame)
{
    r.launched = true;
    r.launched_at = frame;
    for (band_progress& b : r.bands)
        b.next_to_settle = frame;
    r.announced.store(frame, std::memory_order_relaxed); // without STOP, from bands parked before
    scratch_lend(SCRATCH_LEASED_CHUNKS);
    bands_launch(band_loop, &r);
}

// Announces frame `frame`, whose record is filled, to the bands (launching
// them if need be), hands `done_with`, the file of the frame its record held
// before, to `closing`, and reads band 0's share when the submitting thread
// is band 0.
void publish_and_launch(frame_reader& r, unsigned frame, int done_with)
{
    if (!r.launched)
        launch(r, frame);
    r.submitted = frame + 1;
    publish(r.announced, frame + 1, &r.band_ticks);
    fds_closeLater(&r.closing, done_with);
    if (r.first_reading_thread == 0)
        band_step(r, 0, frame);
}

} // namespace

frame_reader* frames_start(const frame_memory& memory, const frame_rows& into)
{
    frame_reader& r = the_reader;
    r.into = into;
    r.ahead = frame_ahead{nullptr, nullptr};
    for (int i = 0; i < FRAME_BUFFERS; i++) {
        r.buffers[i] = memory.buffers[i];
        r.buffer_until[i] = 0;
    }
    r.given = 0;
    r.released = 0;
    close_in_flight(r);
    r.next_map = 0;
    // With more than two threads the submitting thread only checks, submits
    // and logs frames, and can do so a frame or two ahead of the bands.
    r.band_count = frames_bands(bands_count());
    r.first_reading_thread = bands_count() - r.band_count;
    for (band_progress& b : r.bands)
        b.next_to_settle = 0;
    r.launched = false;
    r.launched_at = 0;
    r.last_from_disk = false;
    r.lease = memory.lease;
    r.watch = memory.watch;
    r.lost.store(false, std::memory_order_relaxed);
    r.submitted = 0;
    batch_begin(&r.batch, memory.buffers, memory.batch, r.into, r.band_count, memory.watch);
    r.announced.store(0, std::memory_order_relaxed);
    r.band_ticks.value.store(0, std::memory_order_relaxed);
    r.settle_ticks.value.store(0, std::memory_order_relaxed);
    r.done_through.store(0, std::memory_order_relaxed);
    r.settled_through.store(0, std::memory_order_relaxed);
    // A run abandoned before frames_stop may have left the bands' lease on it.
    scratch_lend(SCRATCH_FREE);
    return &r;
}

void frames_readAhead(frame_reader* r, const frame_ahead& ahead)
{
    r->ahead = ahead;
}

unsigned frames_submit(frame_reader* rp, const frame_file& file)
{
    frame_reader& r = *rp;
    const unsigned frame = r.submitted;
    if (route(file) == frame_way::batched) {
        submit_to_batch(r, file, frame);
        return frame;
    }
    run_batch(r);
    const prepared_frame p = prepare(r, file);
    const unsigned buffer = claim_record(r, frame, p.buffered);
    frame_in_flight& f = in_flight_of(r, frame);
    const int done_with = f.fd;
    fill_record(r, f, frame, file, p, buffer);
    publish_and_launch(r, frame, done_with);
    return frame;
}

bool frames_lastFromDisk(const frame_reader* r)
{
    return r->last_from_disk;
}

bool frames_done(frame_reader* rp, unsigned number, bool wait, bool* whole)
{
    frame_reader& r = *rp;
    if (wait) {
        if (batch_taken(&r.batch) > 0 && number >= batch_number(&r.batch, 0))
            run_batch(r);
        wait_until(r, r.settle_ticks, [&] { return count_of(r.done_through) > number; });
    }
    if (count_of(r.done_through) <= number)
        return false;
    *whole = frames_verdictOf(&r, number) == VERDICT_WHOLE;
    return true;
}

frame_verdict frames_verdictOf(const frame_reader* r, unsigned number)
{
    return r->verdicts[number % FRAME_VERDICTS].load(std::memory_order_relaxed);
}

bool frames_undecodable(const frame_reader* r, unsigned number)
{
    return frames_verdictOf(r, number) == VERDICT_REFUSED;
}

bool frames_changed(const frame_reader* r)
{
    return batch_changed(&r->batch);
}

unsigned frames_starvedFrom(const frame_reader* r)
{
    return batch_starvedFrom(&r->batch);
}

bool frames_lost(const frame_reader* r)
{
    return r->lost.load(std::memory_order_relaxed);
}

bool frames_flush(frame_reader* rp)
{
    frame_reader& r = *rp;
    if (batch_taken(&r.batch) > 0) {
        run_batch(r);
        return true;
    }
    // Frames in flight keep their files until they settle, up to
    // FRAMES_IN_FLIGHT of them however far the bands ran ahead: they are let
    // settle and closed, and the bands start again with the next frame.
    bool open = false;
    for (const frame_in_flight& f : r.in_flight)
        open = open || f.fd >= 0;
    park_bands(r);
    const bool closed = fds_closeAll(&r.closing);
    close_in_flight(r);
    r.released = r.submitted;
    return closed || open;
}

void frames_stop(frame_reader* rp)
{
    frame_reader& r = *rp;
    run_batch(r);
    park_bands(r);
    close_in_flight(r);
}
