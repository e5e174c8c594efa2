#include "quilmar/frame_reader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/band_workers.h"
#include "platform/read_at.h"

namespace {

// Each band reads its own stored rows in chunks, front to back. A band that
// is done takes chunks from the back of the others that are not, so a thread
// that the rest of the machine slows down holds up the frame less; a band's
// rows still go mostly through its own thread and its core's cache.
struct band_chunks {
    // Chunks [range >> 16, range & 0xFFFF) of the band are still unclaimed.
    alignas(64) std::atomic<std::uint32_t> range;
    unsigned first_row, end_row; // stored rows of the band
    unsigned chunks;             // the last one takes the rows that do not fill a chunk
    unsigned first_chunk;        // index of its first chunk in `delivered`
};

// A chunk holds at least one row, so a frame has at most 65535 chunks.
enum { CHUNKS_MAX = 65536 };

// One frame being read.
struct frame_plan {
    int fd;
    const tga_layout* layout;
    byte* buffer;
    const frame_rows* into;
    unsigned chunk_rows;
    std::atomic<bool> given_up; // a read came up short or rows were refused
    band_chunks bands[BANDS_MAX];
    bool delivered[CHUNKS_MAX]; // handed to the consumer
};

frame_plan plan;

bool claim_front(band_chunks& b, unsigned* chunk)
{
    std::uint32_t r = b.range.load(std::memory_order_relaxed);
    while ((r >> 16) < (r & 0xFFFF))
        if (b.range.compare_exchange_weak(r, r + 0x10000, std::memory_order_relaxed)) {
            *chunk = r >> 16;
            return true;
        }
    return false;
}

bool claim_back(band_chunks& b, unsigned* chunk)
{
    std::uint32_t r = b.range.load(std::memory_order_relaxed);
    while ((r >> 16) < (r & 0xFFFF))
        if (b.range.compare_exchange_weak(r, r - 1, std::memory_order_relaxed)) {
            *chunk = (r & 0xFFFF) - 1;
            return true;
        }
    return false;
}

void chunk_rows_of(const frame_plan& p, const band_chunks& b, unsigned chunk, unsigned* row, unsigned* rows)
{
    *row = b.first_row + chunk * p.chunk_rows;
    *rows = chunk + 1 == b.chunks ? b.end_row - *row : p.chunk_rows;
}

bool read_chunk(frame_plan& p, const band_chunks& b, unsigned chunk)
{
    unsigned row, rows;
    chunk_rows_of(p, b, chunk, &row, &rows);
    std::uint64_t length = rows * p.layout->row_bytes, at = row * p.layout->row_bytes;
    if (read_at(p.fd, p.buffer + at, length, p.layout->pixel_offset + at) != length
        || !p.into->rows(p.into->context, *p.layout, row, rows, p.buffer + at, false)) {
        p.given_up = true;
        return false;
    }
    p.delivered[b.first_chunk + chunk] = true;
    return true;
}

void read_band(int band, int band_count, void* context)
{
    frame_plan& p = *static_cast<frame_plan*>(context);
    unsigned chunk;
    while (!p.given_up.load(std::memory_order_relaxed) && claim_front(p.bands[band], &chunk))
        if (!read_chunk(p, p.bands[band], chunk))
            return;
    for (int other = 1; other < band_count; other++) {
        band_chunks& b = p.bands[(band + other) % band_count];
        while (!p.given_up.load(std::memory_order_relaxed) && claim_back(b, &chunk))
            if (!read_chunk(p, b, chunk))
                return;
    }
}

// A frame that is not in the page cache comes from the disk faster as one
// stream in file order: bands reading at once at their own offsets took a
// third to a half longer than one reader going through the file in order.
// Band 0 reads it all then.
void read_in_order(int band, int band_count, void* context)
{
    frame_plan& p = *static_cast<frame_plan*>(context);
    if (band != 0)
        return;
    for (int i = 0; i < band_count; i++) {
        band_chunks& b = p.bands[p.layout->top_first ? i : band_count - 1 - i];
        unsigned chunk;
        while (claim_front(b, &chunk))
            if (!read_chunk(p, b, chunk))
                return;
    }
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
// cachestat counts its pages without touching them. Where the kernel lacks
// it, a one-byte read that may not wait tells for the block's first page:
// frames are written and read whole, and where it starts readahead the
// in-order read begins anyway. Yes where the system cannot tell.
bool frame_cached(const frame_plan& p)
{
    const std::uint64_t start = p.layout->pixel_offset, length = p.layout->pixel_bytes;
    if (length == 0)
        return true;
#if defined(__linux__)
    long page = sysconf(_SC_PAGESIZE);
    cache_range range = {start, length};
    cache_counts counts = {};
    if (page > 0 && syscall(CACHESTAT_CALL, p.fd, &range, &counts, 0) == 0) {
        std::uint64_t pages = (start % std::uint64_t(page) + length + std::uint64_t(page) - 1) / std::uint64_t(page);
        return 2 * counts.cached >= pages;
    }
#endif
#ifdef RWF_NOWAIT
    byte probe;
    iovec v = {&probe, 1};
    errno = 0;
    ssize_t n = preadv2(p.fd, &v, 1, off_t(start), RWF_NOWAIT);
    return n == 1 || errno != EAGAIN;
#else
    return true;
#endif
}

void take_back_band(int band, int, void* context)
{
    frame_plan& p = *static_cast<frame_plan*>(context);
    const band_chunks& b = p.bands[band];
    for (unsigned chunk = 0; chunk < b.chunks; chunk++) {
        if (!p.delivered[b.first_chunk + chunk])
            continue;
        unsigned row, rows;
        chunk_rows_of(p, b, chunk, &row, &rows);
        std::uint64_t at = row * p.layout->row_bytes;
        p.into->rows(p.into->context, *p.layout, row, rows, p.buffer + at, true);
    }
}

// Splits the frame's stored rows into the bands' chunks: the rows holding
// each band's canvas rows, mirrored for a frame stored bottom row first.
void plan_chunks(frame_plan& p)
{
    const std::uint64_t row_bytes = p.layout->row_bytes;
    const unsigned height = p.layout->height;
    // Rows of a frame 0 pixels wide hold no bytes: one chunk per band.
    p.chunk_rows = row_bytes == 0 ? 65535u
        : row_bytes >= FRAME_CHUNK_BYTES ? 1u : unsigned(FRAME_CHUNK_BYTES / row_bytes);
    int count = bands_count();
    unsigned chunks = 0;
    for (int band = 0; band < count; band++) {
        band_chunks& b = p.bands[band];
        unsigned y0, y1;
        band_rows(band, count, height, &y0, &y1);
        b.first_row = p.layout->top_first ? y0 : height - y1;
        b.end_row = b.first_row + (y1 - y0);
        // A short read per band for its last few rows would cost a call
        // of its own; they join the chunk before them instead.
        unsigned n = (y1 - y0) / p.chunk_rows;
        b.chunks = n == 0 && y1 > y0 ? 1 : n;
        b.first_chunk = chunks;
        b.range.store(b.chunks, std::memory_order_relaxed);
        chunks += b.chunks;
    }
    std::memset(p.delivered, 0, chunks);
    p.given_up = false;
}

} // namespace

int frame_read(int fd, const tga_layout& layout, byte* buffer, const frame_rows& into)
{
    plan.fd = fd;
    plan.layout = &layout;
    plan.buffer = buffer;
    plan.into = &into;
    plan_chunks(plan);
    bands_run(bands_count() > 1 && !frame_cached(plan) ? read_in_order : read_band, &plan);
    if (!plan.given_up)
        return 1;
    bands_run(take_back_band, &plan);
    return 0;
}
