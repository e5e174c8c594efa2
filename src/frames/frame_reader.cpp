#include "frames/frame_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "frames/frame_cached.h"
#include "frames/thread_scratch.h"
#include "platform/band_workers.h"
#include "platform/read_at.h"
#include "tga/tga_source.h"

namespace {

// A wait polls for about 16 microseconds before it sleeps: the frame or the
// slot it waits for often comes within that, and on two cores, where the
// calling thread is a band too, a sleep and a wake-up at every frame made
// the run a tenth longer. Polling eight times as long, as waits did before
// they slept on the word, gained nothing on 200 frames of 1080p and made the
// run 2.6 times as long beside busy loops of a higher nice value.
enum { SPIN_ROUNDS = 500 };

// `announced` counts the frames submitted; this bit says no more will come.
constexpr unsigned STOP = 1u << 31;

frame_slot& slot_of(frame_reader& r, unsigned frame)
{
    return r.slots[frame % FRAMES_IN_FLIGHT];
}

void publish(frame_reader& r, std::atomic<unsigned>& a, unsigned v)
{
    a.store(v, std::memory_order_release);
    word_bump(&r.ticks);
}

// Calls `ready` until it returns true, polling, then sleeping between
// calls; with `ahead`, does the reader's work ahead instead while there is
// some.
template <class Ready>
void wait_until(frame_reader& r, Ready ready, bool ahead = false)
{
    for (int spins = 0;; spins++) {
        unsigned seen = word_seen(r.ticks);
        if (ready())
            return;
        if (ahead && r.ahead.one && r.ahead.one(r.ahead.context))
            continue;
        if (spins < SPIN_ROUNDS)
            bands_pause();
        else
            word_sleep(&r.ticks, seen);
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

band_span span_of(frame_reader& r, const frame_slot& f, int band)
{
    unsigned y0, y1;
    band_rows(band, r.band_count, f.layout.height, &y0, &y1);
    band_span b;
    b.first_row = f.layout.top_first ? y0 : f.layout.height - y1;
    b.end_row = b.first_row + (y1 - y0);
    unsigned n = (y1 - y0) / f.chunk_rows;
    b.chunks = n == 0 && y1 > y0 ? 1 : n;
    return b;
}

void chunk_rows(const frame_slot& f, const band_span& b, unsigned chunk, unsigned* row, unsigned* rows)
{
    *row = b.first_row + chunk * f.chunk_rows;
    *rows = chunk + 1 == b.chunks ? b.end_row - *row : f.chunk_rows;
}

// Reads stored rows [row, row + rows) of `f` where they are to be kept:
// into the frame buffer, or for a leased frame into the calling thread's
// scratch. Rows that came with the head are in the buffer already. Returns
// where they are, nullptr when the read came up short.
const byte* read_rows(const frame_slot& f, unsigned row, unsigned rows)
{
    std::uint64_t length = rows * f.layout.row_bytes, at = row * f.layout.row_bytes;
    if (at + length <= f.in_buffer)
        return f.buffer + at;
    byte* into = f.leased ? scratch_mine().chunk : f.buffer + at;
    return read_at(f.fd, into, length, f.layout.pixel_offset + at) == length ? into : nullptr;
}

// Whether `f`'s file is still the version that was opened: a leased frame's
// lease unbroken tells it at the cost of one fcntl, else its version does.
bool unchanged(const frame_reader& r, const frame_slot& f)
{
    return (f.leased && r.watch->lease_unbroken(f.fd)) || same_version(r.watch->version(f.fd), f.opened);
}

bool read_chunk(frame_reader& r, frame_slot& f, const band_span& b, unsigned chunk)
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
void take_back(frame_reader& r, frame_slot& f, const band_span& b, unsigned chunks)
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
            || slot_of(r, t).settled.load(std::memory_order_acquire) < r.band_count)
            return;
        if (r.settled_through.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel))
            word_bump(&r.ticks);
    }
}

// Hands back this band's rows of frame `t`, which is done, if it was given
// up. A frame read whole is settled as soon as it is done, and its slot may
// take frame t + FRAMES_IN_FLIGHT before this band comes here: so whether t
// was given up is read from its verdict, never from the slot. A frame given
// up keeps its slot and its buffer until every band has handed its rows back.
void settle(frame_reader& r, int band, unsigned t)
{
    band_progress& me = r.bands[band];
    me.next_to_settle = t + 1;
    if (r.verdicts[t % FRAME_VERDICTS].load(std::memory_order_relaxed) == VERDICT_WHOLE)
        return;
    frame_slot& f = slot_of(r, t);
    if (f.number != t)
        std::abort(); // a given-up frame's slot was reused: its rows would be taken back wrong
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
        wait_until(r, [&] { return count_of(r.done_through) > r.bands[band].next_to_settle; });
        settle_done(r, band);
    }
}

// A frame that is not in the page cache comes from the disk faster as one
// stream in file order: bands reading at once at their own offsets took a
// third to a half longer than one reader going through the file in order.
// Band 0 reads it all while the other bands wait, and hands back at once
// what it had delivered when the frame is given up.
void read_in_order(frame_reader& r, frame_slot& f, unsigned frame)
{
    wait_until(r, [&] { return count_of(r.settled_through) >= frame; });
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
    word_bump(&r.ticks);
}

// Asks the disk for this band's rows of frame `f`, found outside the page
// cache: the bands ask at once, each for its own rows, where one thread
// would take as long to ask as the disk to read them.
void ask_for_rows(frame_reader& r, const frame_slot& f, int band)
{
    band_span b = span_of(r, f, band);
    std::uint64_t at = std::uint64_t(b.first_row) * f.layout.row_bytes;
    std::uint64_t length = std::uint64_t(b.end_row - b.first_row) * f.layout.row_bytes;
    if (length > 0)
        posix_fadvise(f.fd, off_t(f.layout.pixel_offset + at), off_t(length), POSIX_FADV_WILLNEED);
}

// One band's share of one frame, then what is done settled.
void band_step(frame_reader& r, int band, unsigned frame)
{
    frame_slot& f = slot_of(r, frame);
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
            wait_until(r, [&] { return f.read_whole.load(std::memory_order_acquire); }, true);
    } else {
        band_span b = span_of(r, f, band);
        while (delivered < b.chunks && !f.given_up.load(std::memory_order_relaxed)) {
            if (!read_chunk(r, f, b, delivered)) {
                f.given_up.store(true, std::memory_order_relaxed);
                break;
            }
            delivered++;
        }
    }
    if (r.into.band_done)
        r.into.band_done(r.into.context, band, r.band_count);
    if (f.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == r.band_count) {
        // Every band is done reading: the frame's last read is behind.
        const frame_verdict verdict = f.refused.load(std::memory_order_relaxed) ? VERDICT_REFUSED
            : f.given_up.load(std::memory_order_relaxed)                       ? VERDICT_SHORT
            : unchanged(r, f)                                                   ? VERDICT_WHOLE
                                                                                : VERDICT_CHANGED;
        const bool whole = verdict == VERDICT_WHOLE;
        r.verdicts[frame % FRAME_VERDICTS].store(verdict, std::memory_order_relaxed);
        if (whole)
            f.settled.store(r.band_count, std::memory_order_release);
        publish(r, r.done_through, frame + 1);
        advance_settled(r);
    }
    settle_done(r, band);
}

void band_loop(int pool_band, int, void* context)
{
    frame_reader& r = *static_cast<frame_reader*>(context);
    const int band = pool_band - r.first_pool_band;
    unsigned frame = r.launched_at;
    for (;; frame++) {
        // Frames done meanwhile are settled while waiting: the next frame
        // may wait for that.
        wait_until(r, [&] {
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

void close_slots(frame_reader& r)
{
    fds_closeAll(&r.closing);
    for (frame_slot& f : r.slots) {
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
    if (r.first_pool_band == 0)
        settle_before(r, 0, banded);
    publish(r, r.announced, banded | STOP);
    bands_wait();
    r.launched = false;
}

// Runs the batch waiting, if any, once the banded frames before it have
// settled, and gives its frames their verdicts. Its frames are settled once
// done: their rows are taken back, if need be, within the batch.
void run_batch(frame_reader& r)
{
    frame_batch& b = r.batch;
    if (b.taken == 0)
        return;
    park_bands(r);
    // The banded frames are done with their files, which the batch may need
    // the descriptors of.
    close_slots(r);
    batch_run(&b);
    for (std::size_t k = 0; k < b.taken; k++) {
        const batch_frame& f = b.frames[k];
        const frame_verdict verdict = f.verdict == BATCH_WHOLE ? VERDICT_WHOLE
            : f.verdict == BATCH_UNDECODABLE                     ? VERDICT_REFUSED
            : f.verdict == BATCH_CHANGED                         ? VERDICT_CHANGED
                                                                 : VERDICT_SHORT;
        r.verdicts[f.number % FRAME_VERDICTS].store(verdict, std::memory_order_relaxed);
    }
    const unsigned through = b.frames[b.taken - 1].number + 1;
    b.taken = 0;
    b.slots_used = 0;
    for (band_progress& p : r.bands)
        p.next_to_settle = through;
    r.released = through;
    publish(r, r.done_through, through);
    publish(r, r.settled_through, through);
}

// Reads the colour map of a colour-mapped frame into the next of the maps
// that the reader keeps, and points `layout` at it. Returns 0 when the file
// does not hold it.
int read_map(frame_reader& r, const frame_file& file, tga_layout* layout)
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

} // namespace

void frames_start(frame_reader* rp, const frame_memory& memory, const frame_rows& into)
{
    frame_reader& r = *rp;
    r.into = into;
    r.ahead = frame_ahead{nullptr, nullptr};
    for (int i = 0; i < FRAME_BUFFERS; i++) {
        r.buffers[i] = memory.buffers[i];
        r.buffer_until[i] = 0;
    }
    r.given = 0;
    r.released = 0;
    close_slots(r);
    r.next_map = 0;
    // With more than two threads the calling thread only checks, submits
    // and logs frames, and can do so a frame or two ahead of the bands.
    r.band_count = frames_bands(bands_count());
    r.first_pool_band = bands_count() - r.band_count;
    for (band_progress& b : r.bands)
        b.next_to_settle = 0;
    r.launched = false;
    r.launched_at = 0;
    r.last_from_disk = false;
    r.lease = memory.lease;
    r.watch = memory.watch;
    r.lost.store(false, std::memory_order_relaxed);
    r.submitted = 0;
    batch_start(&r.batch, memory.buffers, memory.batch, r.into, r.band_count, memory.watch);
    r.announced.store(0, std::memory_order_relaxed);
    r.ticks.value.store(0, std::memory_order_relaxed);
    r.done_through.store(0, std::memory_order_relaxed);
    r.settled_through.store(0, std::memory_order_relaxed);
}

void frames_readAhead(frame_reader* r, const frame_ahead& ahead)
{
    r->ahead = ahead;
}

unsigned frames_submit(frame_reader* rp, const frame_file& file)
{
    frame_reader& r = *rp;
    const unsigned frame = r.submitted;
    if (file.layout.run_length || file.layout.png) {
        r.last_from_disk = false;
        r.submitted = frame + 1;
        if (!batch_fits(&r.batch, file))
            run_batch(r);
        if (batch_take(&r.batch, file, frame))
            run_batch(r);
        return frame;
    }
    run_batch(r);
    const int fd = file.fd;
    tga_layout layout = file.layout;
    // A colour map that the file does not hold leaves the frame cut short:
    // it is given up before a row is read.
    const bool unmapped = !read_map(r, file, &layout);
    if (!unmapped)
        r.into.begin(r.into.context, layout);
    // What needs no slot is done before waiting for one: the bands may be
    // waiting for this frame.
    const bool from_disk = !unmapped && r.band_count > 1 && !frame_cached(fd, layout);
    std::uint64_t in_head = 0;
    if (file.head_bytes > layout.pixel_offset)
        in_head = std::min(file.head_bytes - layout.pixel_offset, layout.pixel_bytes);
    // Rows of at most a chunk's bytes make every chunk fit the scratch. A
    // leased frame reads its head's rows again too, so that it needs no
    // frame buffer.
    const bool leased = r.lease && !unmapped && in_head < layout.pixel_bytes && layout.row_bytes <= FRAME_CHUNK_BYTES
        && r.watch->lease_take(fd);
    // A single band settles each frame at the end of its own share, so one
    // buffer serves every frame then, and stays in cache.
    const bool buffered = !leased && !unmapped;
    const unsigned buffer = r.band_count == 1 ? 0 : r.given % FRAME_BUFFERS;
    wait_until(r, [&] {
        if (r.first_pool_band == 0)
            settle_done(r, 0);
        unsigned settled = count_of(r.settled_through);
        return (frame < FRAMES_IN_FLIGHT || settled > frame - FRAMES_IN_FLIGHT)
            && (!buffered || settled >= r.buffer_until[buffer]);
    });
    // The files of settled frames are closed but the one before this frame's,
    // as many as two slots held when there were two: whatever waits for
    // descriptors then finds them closed as it did.
    for (unsigned settled = count_of(r.settled_through); r.released + 2 <= frame && r.released < settled;
         r.released++) {
        frame_slot& done = slot_of(r, r.released);
        if (done.number == r.released) {
            fds_closeLater(&r.closing, done.fd);
            done.fd = -1;
        }
    }
    frame_slot& f = slot_of(r, frame);
    const int done_with = f.fd;
    f.number = frame;
    f.fd = fd;
    f.layout = layout;
    f.buffer = nullptr;
    f.in_buffer = 0;
    f.opened = file.opened;
    if (buffered) {
        f.buffer = r.buffers[buffer];
        r.buffer_until[buffer] = frame + 1;
        r.given++;
        f.in_buffer = in_head;
        // The calling thread as the one band reads and settles the frame
        // before this call returns, while the head is valid: a frame that
        // came whole with its head is read from there, and never written.
        if (r.first_pool_band == 0 && r.band_count == 1 && in_head == layout.pixel_bytes)
            f.buffer = const_cast<byte*>(file.head + layout.pixel_offset);
        else if (in_head > 0)
            std::memcpy(f.buffer, file.head + layout.pixel_offset, in_head);
    }
    // Rows of a frame 0 pixels wide hold no bytes: one chunk per band.
    f.chunk_rows = layout.row_bytes == 0 ? 65535u
        : layout.row_bytes >= FRAME_CHUNK_BYTES ? 1u : unsigned(FRAME_CHUNK_BYTES / layout.row_bytes);
    f.from_disk = from_disk;
    r.last_from_disk = from_disk;
    f.leased = leased;
    f.given_up.store(unmapped, std::memory_order_relaxed);
    f.refused.store(false, std::memory_order_relaxed);
    f.read_whole.store(false, std::memory_order_relaxed);
    f.finished.store(0, std::memory_order_relaxed);
    f.settled.store(0, std::memory_order_relaxed);
    if (!r.launched) {
        // Every frame before this one is settled: the bands start here.
        r.launched = true;
        r.launched_at = frame;
        for (band_progress& b : r.bands)
            b.next_to_settle = frame;
        r.announced.store(frame, std::memory_order_relaxed); // without STOP, from bands parked before
        bands_launch(band_loop, &r);
    }
    r.submitted = frame + 1;
    publish(r, r.announced, frame + 1);
    fds_closeLater(&r.closing, done_with);
    if (r.first_pool_band == 0)
        band_step(r, 0, frame);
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
        if (r.batch.taken > 0 && number >= r.batch.frames[0].number)
            run_batch(r);
        wait_until(r, [&] { return count_of(r.done_through) > number; });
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
    return r->batch.changed.load(std::memory_order_relaxed);
}

unsigned frames_starvedFrom(const frame_reader* r)
{
    return r->batch.starved_from;
}

bool frames_lost(const frame_reader* r)
{
    return r->lost.load(std::memory_order_relaxed);
}

bool frames_flush(frame_reader* rp)
{
    frame_reader& r = *rp;
    if (r.batch.taken > 0) {
        run_batch(r);
        return true;
    }
    // Frames in flight keep their files until they settle, up to
    // FRAMES_IN_FLIGHT of them however far the bands ran ahead: they are let
    // settle and closed, and the bands start again with the next frame.
    bool open = false;
    for (const frame_slot& f : r.slots)
        open = open || f.fd >= 0;
    park_bands(r);
    const bool closed = fds_closeAll(&r.closing);
    close_slots(r);
    r.released = r.submitted;
    return closed || open;
}

void frames_stop(frame_reader* rp)
{
    frame_reader& r = *rp;
    run_batch(r);
    park_bands(r);
    close_slots(r);
}
