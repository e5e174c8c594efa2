#include "quilmar/frame_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/band_workers.h"
#include "platform/read_at.h"
#include "quilmar/thread_scratch.h"
#include "tga/tga_decode.h"
#include "tga/tga_runs.h"

namespace {

// A waiting band polls for about 50 microseconds before it sleeps: its next
// frame usually comes within that, and a sleep and wake-up cost more.
enum { SPIN_ROUNDS = 4000 };

// `announced` counts the frames submitted; this bit says no more will come.
constexpr unsigned STOP = 1u << 31;

// Verdicts are kept for this many frames after they are done. A band settles
// frame t before it finishes frame t + FRAMES_IN_FLIGHT, so the verdict of
// a frame it settles is still there, although its slot may hold another
// frame by then.
enum { VERDICTS = 4 * FRAMES_IN_FLIGHT };

struct frame_slot {
    unsigned number; // the frame it holds
    int fd = -1;
    tga_layout layout;
    byte* buffer;
    std::uint64_t in_buffer; // the bytes at the start that came with the head
    unsigned chunk_rows;
    bool in_order;                  // read whole by band 0, in file order
    std::atomic<bool> given_up;     // a read came up short or rows were refused
    std::atomic<bool> refused;      // rows were refused
    std::atomic<bool> read_whole;   // band 0 has read an in-order frame
    std::atomic<int> finished;      // bands done with it
    std::atomic<int> settled;       // bands that have handed back its rows when given up
};

struct band_progress {
    // Chunks of the frame in each slot this band delivered: always its first ones.
    alignas(64) unsigned delivered[FRAMES_IN_FLIGHT];
    unsigned next_to_settle;
};

struct frame_reader {
    frame_rows into;
    byte* buffers[FRAMES_IN_FLIGHT];
    frame_slot slots[FRAMES_IN_FLIGHT];
    band_progress bands[BANDS_MAX];
    int band_count;      // reading bands
    int first_pool_band; // the pool's band that is reading band 0
    bool launched;
    bool last_from_disk;
    unsigned submitted;
    alignas(64) std::atomic<unsigned> announced;
    alignas(64) std::atomic<unsigned> done_through;    // frames [0, n) are done
    alignas(64) std::atomic<unsigned> settled_through; // frames [0, n) are settled
    std::atomic<bool> whole[VERDICTS];
    std::atomic<bool> undecodable[VERDICTS];
};

frame_reader reader;

frame_slot& slot_of(unsigned frame)
{
    return reader.slots[frame % FRAMES_IN_FLIGHT];
}

inline void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Every change of announced, done_through and settled_through bumps `ticks`,
// so that a thread can wait for any of them on the one word.
std::atomic<unsigned> ticks;

void publish(std::atomic<unsigned>& a, unsigned v)
{
    a.store(v, std::memory_order_release);
    ticks.fetch_add(1, std::memory_order_acq_rel);
    ticks.notify_all();
}

// Calls `ready` until it returns true, sleeping between calls once polling
// has not paid.
template <class Ready>
void wait_until(Ready ready)
{
    for (int spins = 0;; spins++) {
        unsigned seen = ticks.load(std::memory_order_acquire);
        if (ready())
            return;
        if (spins < SPIN_ROUNDS)
            pause_a_moment();
        else
            ticks.wait(seen, std::memory_order_acquire);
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

band_span span_of(const frame_slot& f, int band)
{
    unsigned y0, y1;
    band_rows(band, reader.band_count, f.layout.height, &y0, &y1);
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

bool read_chunk(frame_slot& f, const band_span& b, unsigned chunk)
{
    unsigned row, rows;
    chunk_rows(f, b, chunk, &row, &rows);
    std::uint64_t length = rows * f.layout.row_bytes, at = row * f.layout.row_bytes;
    if (at + length > f.in_buffer && read_at(f.fd, f.buffer + at, length, f.layout.pixel_offset + at) != length)
        return false;
    if (reader.into.rows(reader.into.context, f.layout, row, rows, f.buffer + at, false))
        return true;
    f.refused.store(true, std::memory_order_relaxed);
    return false;
}

void take_back(frame_slot& f, const band_span& b, unsigned chunks)
{
    for (unsigned chunk = 0; chunk < chunks; chunk++) {
        unsigned row, rows;
        chunk_rows(f, b, chunk, &row, &rows);
        std::uint64_t at = row * f.layout.row_bytes;
        reader.into.rows(reader.into.context, f.layout, row, rows, f.buffer + at, true);
    }
}

// Moves settled_through past the frames that are settled: done and, when
// given up, taken back by every band. Any thread may call it.
void advance_settled()
{
    for (;;) {
        unsigned t = count_of(reader.settled_through);
        if (t >= count_of(reader.done_through)
            || slot_of(t).settled.load(std::memory_order_acquire) < reader.band_count)
            return;
        if (reader.settled_through.compare_exchange_strong(t, t + 1, std::memory_order_acq_rel)) {
            ticks.fetch_add(1, std::memory_order_acq_rel);
            ticks.notify_all();
        }
    }
}

// Hands back this band's rows of frame `t`, which is done, if it was given
// up. A frame read whole is settled as soon as it is done, and its slot may
// take frame t + FRAMES_IN_FLIGHT before this band comes here: so whether t
// was given up is read from its verdict, never from the slot. A frame given
// up keeps its slot and its buffer until every band has handed its rows back.
void settle(int band, unsigned t)
{
    band_progress& me = reader.bands[band];
    me.next_to_settle = t + 1;
    if (reader.whole[t % VERDICTS].load(std::memory_order_relaxed))
        return;
    frame_slot& f = slot_of(t);
    if (f.number != t)
        std::abort(); // a given-up frame's slot was reused: its rows would be taken back wrong
    unsigned delivered = me.delivered[t % FRAMES_IN_FLIGHT];
    if (delivered > 0)
        take_back(f, span_of(f, band), delivered);
    if (f.settled.fetch_add(1, std::memory_order_acq_rel) + 1 == reader.band_count)
        advance_settled();
}

// Settles, for this band, the frames that are done.
void settle_done(int band)
{
    unsigned done = count_of(reader.done_through);
    while (reader.bands[band].next_to_settle < done)
        settle(band, reader.bands[band].next_to_settle);
}

// Settles, for this band, every frame before `frame`, waiting until each is done.
void settle_before(int band, unsigned frame)
{
    while (reader.bands[band].next_to_settle < frame) {
        wait_until([&] { return count_of(reader.done_through) > reader.bands[band].next_to_settle; });
        settle_done(band);
    }
}

// A frame that is not in the page cache comes from the disk faster as one
// stream in file order: bands reading at once at their own offsets took a
// third to a half longer than one reader going through the file in order.
// Band 0 reads it all while the other bands wait, and hands back at once
// what it had delivered when the frame is given up.
void read_in_order(frame_slot& f, unsigned frame)
{
    wait_until([&] { return count_of(reader.settled_through) >= frame; });
    int n = reader.band_count;
    int reached = n;
    unsigned delivered = 0;
    for (int i = 0; i < n && reached == n; i++) {
        int band = f.layout.top_first ? i : n - 1 - i;
        band_span b = span_of(f, band);
        for (delivered = 0; delivered < b.chunks; delivered++)
            if (!read_chunk(f, b, delivered)) {
                f.given_up.store(true, std::memory_order_relaxed);
                reached = i;
                break;
            }
    }
    if (reached < n)
        for (int i = 0; i <= reached; i++) {
            int band = f.layout.top_first ? i : n - 1 - i;
            band_span b = span_of(f, band);
            take_back(f, b, i < reached ? b.chunks : delivered);
        }
    f.read_whole.store(true, std::memory_order_release);
    f.read_whole.notify_all();
}

// One band's share of one frame, then what is done settled.
void band_step(int band, unsigned frame)
{
    frame_slot& f = slot_of(frame);
    band_progress& me = reader.bands[band];
    unsigned& delivered = me.delivered[frame % FRAMES_IN_FLIGHT];
    delivered = 0;
    if (f.in_order) {
        settle_before(band, frame);
        if (band == 0)
            read_in_order(f, frame);
        else
            while (!f.read_whole.load(std::memory_order_acquire))
                f.read_whole.wait(false, std::memory_order_acquire);
    } else {
        band_span b = span_of(f, band);
        while (delivered < b.chunks && !f.given_up.load(std::memory_order_relaxed)) {
            if (!read_chunk(f, b, delivered)) {
                f.given_up.store(true, std::memory_order_relaxed);
                break;
            }
            delivered++;
        }
    }
    if (reader.into.band_done)
        reader.into.band_done(reader.into.context, band, reader.band_count);
    if (f.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == reader.band_count) {
        bool whole = !f.given_up.load(std::memory_order_relaxed);
        reader.whole[frame % VERDICTS].store(whole, std::memory_order_relaxed);
        reader.undecodable[frame % VERDICTS].store(f.refused.load(std::memory_order_relaxed),
                                                   std::memory_order_relaxed);
        if (whole)
            f.settled.store(reader.band_count, std::memory_order_release);
        publish(reader.done_through, frame + 1);
        advance_settled();
    }
    settle_done(band);
}

void band_loop(int pool_band, int, void*)
{
    const int band = pool_band - reader.first_pool_band;
    unsigned frame = 0;
    for (;; frame++) {
        // Frames done meanwhile are settled while waiting: the next frame
        // may wait for that.
        wait_until([&] {
            settle_done(band);
            unsigned a = reader.announced.load(std::memory_order_acquire);
            return (a & ~STOP) > frame || (a & STOP);
        });
        if (count_of(reader.announced) <= frame)
            break;
        band_step(band, frame);
    }
    settle_before(band, frame);
}

// cachestat(2), Linux 6.5 on; the C library may not declare it yet.
struct cache_range {
    std::uint64_t offset, length;
};
struct cache_counts {
    std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
enum { CACHESTAT_CALL = 451 };

// Whether the frame's pixel block is in the page cache, most of it at least.
// cachestat counts pages without touching them; its cost grows with the
// pages asked about, so it looks at a few windows spread over the block.
// Where the kernel lacks it, a one-byte read that may not wait tells for the
// block's first page: frames are written and read whole, and where it starts
// readahead the in-order read begins anyway. Yes where the system cannot
// tell.
bool frame_cached(int fd, const tga_layout& l)
{
    const std::uint64_t start = l.pixel_offset, length = l.pixel_bytes;
    if (length == 0)
        return true;
#if defined(__linux__)
    enum { WINDOWS = 4, WINDOW_BYTES = 64 * 1024 };
    long page = sysconf(_SC_PAGESIZE);
    std::uint64_t cached = 0, asked = 0;
    bool counted = page > 0;
    for (int w = 0; w < WINDOWS && counted; w++) {
        std::uint64_t at = start + length * std::uint64_t(2 * w + 1) / (2 * WINDOWS);
        std::uint64_t end = at + WINDOW_BYTES < start + length ? at + WINDOW_BYTES : start + length;
        cache_range range = {at, end - at};
        cache_counts counts = {};
        counted = syscall(CACHESTAT_CALL, fd, &range, &counts, 0) == 0;
        cached += counts.cached;
        asked += (at % std::uint64_t(page) + (end - at) + std::uint64_t(page) - 1) / std::uint64_t(page);
    }
    if (counted)
        return 2 * cached >= asked;
#endif
#ifdef RWF_NOWAIT
    byte probe;
    iovec v = {&probe, 1};
    errno = 0;
    ssize_t n = preadv2(fd, &v, 1, off_t(start), RWF_NOWAIT);
    return n == 1 || errno != EAGAIN;
#else
    return true;
#endif
}

void close_slots()
{
    for (frame_slot& f : reader.slots) {
        if (f.fd >= 0)
            close(f.fd);
        f.fd = -1;
    }
}

} // namespace

void frames_start(byte* const buffers[FRAMES_IN_FLIGHT], const frame_rows& into)
{
    reader.into = into;
    for (int i = 0; i < FRAMES_IN_FLIGHT; i++)
        reader.buffers[i] = buffers[i];
    close_slots();
    // With more than two threads the calling thread only checks, submits
    // and logs frames, and can do so a frame or two ahead of the bands.
    reader.first_pool_band = bands_count() > 2 ? 1 : 0;
    reader.band_count = bands_count() - reader.first_pool_band;
    for (band_progress& b : reader.bands)
        b.next_to_settle = 0;
    reader.launched = false;
    reader.last_from_disk = false;
    reader.submitted = 0;
    reader.announced.store(0, std::memory_order_relaxed);
    ticks.store(0, std::memory_order_relaxed);
    reader.done_through.store(0, std::memory_order_relaxed);
    reader.settled_through.store(0, std::memory_order_relaxed);
}

unsigned frames_submit(int fd, const tga_layout& layout, const byte* head, std::uint64_t head_bytes)
{
    const unsigned frame = reader.submitted;
    // What needs no slot is done before waiting for one: the bands may be
    // waiting for this frame.
    const bool in_order = reader.band_count > 1 && !frame_cached(fd, layout);
    // The disk can fetch a frame that is not in the page cache while the
    // frames before it are still being read and added.
    if (in_order)
        posix_fadvise(fd, off_t(layout.pixel_offset), off_t(layout.pixel_bytes), POSIX_FADV_WILLNEED);
    wait_until([&] {
        if (reader.first_pool_band == 0)
            settle_done(0);
        return frame < FRAMES_IN_FLIGHT || count_of(reader.settled_through) > frame - FRAMES_IN_FLIGHT;
    });
    frame_slot& f = slot_of(frame);
    const int done_with = f.fd;
    f.number = frame;
    f.fd = fd;
    f.layout = layout;
    // A single band settles each frame at the end of its own share, so one
    // buffer serves every frame then, and stays in cache.
    f.buffer = reader.buffers[reader.band_count == 1 ? 0 : frame % FRAMES_IN_FLIGHT];
    f.in_buffer = 0;
    if (head_bytes > layout.pixel_offset) {
        f.in_buffer = head_bytes - layout.pixel_offset;
        if (f.in_buffer > layout.pixel_bytes)
            f.in_buffer = layout.pixel_bytes;
        std::memcpy(f.buffer, head + layout.pixel_offset, f.in_buffer);
    }
    // Rows of a frame 0 pixels wide hold no bytes: one chunk per band.
    f.chunk_rows = layout.row_bytes == 0 ? 65535u
        : layout.row_bytes >= FRAME_CHUNK_BYTES ? 1u : unsigned(FRAME_CHUNK_BYTES / layout.row_bytes);
    f.in_order = in_order;
    reader.last_from_disk = in_order;
    f.given_up.store(false, std::memory_order_relaxed);
    f.refused.store(false, std::memory_order_relaxed);
    f.read_whole.store(false, std::memory_order_relaxed);
    f.finished.store(0, std::memory_order_relaxed);
    f.settled.store(0, std::memory_order_relaxed);
    if (!reader.launched) {
        reader.launched = true;
        bands_launch(band_loop, nullptr);
    }
    reader.submitted = frame + 1;
    publish(reader.announced, frame + 1);
    if (done_with >= 0)
        close(done_with);
    if (reader.first_pool_band == 0)
        band_step(0, frame);
    return frame;
}

bool frames_lastFromDisk()
{
    return reader.last_from_disk;
}

bool frames_done(unsigned number, bool wait, bool* whole)
{
    if (wait)
        wait_until([&] { return count_of(reader.done_through) > number; });
    if (count_of(reader.done_through) <= number)
        return false;
    *whole = reader.whole[number % VERDICTS].load(std::memory_order_relaxed);
    return true;
}

bool frames_undecodable(unsigned number)
{
    return reader.undecodable[number % VERDICTS].load(std::memory_order_relaxed);
}

void frames_stop()
{
    if (reader.launched) {
        if (reader.first_pool_band == 0)
            settle_before(0, reader.submitted);
        publish(reader.announced, reader.submitted | STOP);
        bands_wait();
        reader.launched = false;
    }
    close_slots();
}

int frames_bands()
{
    return reader.band_count;
}

bool frames_deliverBand(const tga_layout& layout, const byte* block, int band, bool take_back)
{
    unsigned y0, y1;
    band_rows(band, reader.band_count, layout.height, &y0, &y1);
    unsigned first = layout.top_first ? y0 : layout.height - y1;
    bool kept = y1 == y0
        || reader.into.rows(reader.into.context, layout, first, y1 - y0, block + first * layout.row_bytes, take_back);
    if (kept && !take_back && reader.into.band_done)
        reader.into.band_done(reader.into.context, band, reader.band_count);
    return kept;
}

int frame_readRuns(int fd, const tga_layout& layout, byte* block)
{
    const unsigned size = layout.decoder->stored_bytes;
    const std::uint64_t total = std::uint64_t(layout.width) * layout.height;
    // The bytes of a packet that a chunk ends inside are carried to the
    // front of the buffer and the next chunk is read after them.
    byte* const input = scratch_mine().runs;
    std::uint64_t done = 0, at = layout.pixel_offset;
    std::size_t carried = 0;
    while (done < total) {
        std::uint64_t got = read_at(fd, input + carried, FRAME_CHUNK_BYTES, at);
        if (got == 0)
            return 0;
        at += got;
        std::size_t have = carried + std::size_t(got);
        std::uint64_t written;
        std::size_t used = tga_expandRuns(input, have, size, block + done * size, total - done, &written);
        done += written;
        carried = have - used;
        std::memmove(input, input + used, carried);
    }
    return 1;
}

int frame_readMap(int fd, const tga_header& h, tga_colorMap* map)
{
    std::size_t n = tga_colorMapBytesUsed(&h);
    byte stored[256 * 4];
    if (read_at(fd, stored, n, TGA_HEADER_SIZE + std::uint64_t(h.CharacterIdentificationField)) != n)
        return 0;
    tga_loadColorMap(&h, stored, map);
    return 1;
}

bool frames_reading()
{
    return reader.launched;
}
