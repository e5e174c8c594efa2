#include "tga/tga_read.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/band_workers.h"
#include "tga/tga_info.h"

int tga = -1;
tga_layout tga_frame;

unsigned long long read_at(int fd, void* buffer, unsigned long long length, unsigned long long offset)
{
    unsigned long long done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<byte*>(buffer) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<unsigned long long>(n);
    }
    return done;
}

int fread_tgaheader(const char* name)
{
    std::memset(tgaheader, 0, sizeof tgaheader);
    int acceptable = read_at(tga, tgaheader, TGA_HEADER_SIZE, 0) == TGA_HEADER_SIZE;
    tga_unpackHeader(tgaheader, &tgah);
    CIF[0] = 0;
    if (tgah.CharacterIdentificationField != 0) {
        unsigned long long got = read_at(tga, CIF, tgah.CharacterIdentificationField, TGA_HEADER_SIZE);
        CIF[got] = 0;
    }
    if (!tga_headerAcceptable(&tgah))
        acceptable = 0;
    if (!acceptable)
        info_tgaheader(name);
    return acceptable;
}

// O_NONBLOCK: a name that turned into a FIFO since the listing must not hang
// the run; fstat then refuses it.
static int open_regular(const char* name, struct stat* st)
{
    tga = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (tga < 0)
        return 0;
    if (fstat(tga, st) != 0 || !S_ISREG(st->st_mode)) {
        close(tga);
        tga = -1;
        return 0;
    }
    return 1;
}

static void close_tga()
{
    close(tga);
    tga = -1;
}

int canvas_widthHeight(const char* name)
{
    struct stat st;
    if (name == nullptr || !open_regular(name, &st))
        return 0;
    fread_tgaheader(name);
    close_tga();
    canvas_tgah.Width = word(tgaheader[13] * 256 + tgaheader[12]);
    canvas_tgah.Height = word(tgaheader[15] * 256 + tgaheader[14]);
    return 1;
}

image_rows_sink image_rows;

// Each band reads its own stored rows in chunks, front to back. A band that
// is done takes chunks from the back of the others that are not, so a thread
// that the rest of the machine slows down holds up the frame less; a band's
// rows still go mostly through its own thread and its core's cache.
struct band_chunks {
    // Chunks [range >> 16, range & 0xFFFF) of the band are still unclaimed.
    alignas(64) std::atomic<std::uint32_t> range;
    unsigned first_row, end_row; // stored rows of the band
    unsigned first_chunk;        // index of its first chunk in chunk_delivered
};
static band_chunks bands_of_frame[BANDS_MAX];
static unsigned chunk_rows;
static std::atomic<bool> frame_short;
static bool chunk_delivered[65536 + BANDS_MAX]; // handed to image_rows; a chunk holds at least one row

static bool claim_front(band_chunks& b, unsigned* chunk)
{
    std::uint32_t r = b.range.load(std::memory_order_relaxed);
    while ((r >> 16) < (r & 0xFFFF))
        if (b.range.compare_exchange_weak(r, r + 0x10000, std::memory_order_relaxed)) {
            *chunk = r >> 16;
            return true;
        }
    return false;
}

static bool claim_back(band_chunks& b, unsigned* chunk)
{
    std::uint32_t r = b.range.load(std::memory_order_relaxed);
    while ((r >> 16) < (r & 0xFFFF))
        if (b.range.compare_exchange_weak(r, r - 1, std::memory_order_relaxed)) {
            *chunk = (r & 0xFFFF) - 1;
            return true;
        }
    return false;
}

static void chunk_rows_of(const band_chunks& b, unsigned chunk, unsigned* row, unsigned* rows)
{
    *row = b.first_row + chunk * chunk_rows;
    *rows = b.end_row - *row < chunk_rows ? b.end_row - *row : chunk_rows;
}

static bool read_chunk(const band_chunks& b, unsigned chunk)
{
    unsigned long long row_bytes = 3ull * canvas_tgah.Width;
    unsigned row, rows;
    chunk_rows_of(b, chunk, &row, &rows);
    unsigned long long length = rows * row_bytes, at = row * row_bytes;
    if (read_at(tga, image + at, length, tga_frame.pixel_offset + at) != length) {
        frame_short = true;
        return false;
    }
    if (image_rows)
        image_rows(row, rows, false);
    chunk_delivered[b.first_chunk + chunk] = true;
    return true;
}

static void read_band(int band, int band_count, void*)
{
    unsigned chunk;
    while (!frame_short.load(std::memory_order_relaxed) && claim_front(bands_of_frame[band], &chunk))
        if (!read_chunk(bands_of_frame[band], chunk))
            return;
    for (int other = 1; other < band_count; other++) {
        band_chunks& b = bands_of_frame[(band + other) % band_count];
        while (!frame_short.load(std::memory_order_relaxed) && claim_back(b, &chunk))
            if (!read_chunk(b, chunk))
                return;
    }
}

// A frame that is not in the page cache comes from the disk faster as one
// stream in file order: bands reading at once at their own offsets took a
// third to a half longer than one reader going through the file in order.
// Band 0 reads it all then.
static void read_in_order(int band, int band_count, void*)
{
    if (band != 0)
        return;
    for (int i = 0; i < band_count; i++) {
        band_chunks& b = bands_of_frame[tga_frame.top_first ? i : band_count - 1 - i];
        unsigned chunk;
        while (claim_front(b, &chunk))
            if (!read_chunk(b, chunk))
                return;
    }
}

// Whether the middle of the frame's pixel block is in the page cache: frames
// are written and read whole, so that tells for the frame. Yes where the
// system cannot tell.
static bool frame_cached()
{
#ifdef RWF_NOWAIT
    byte probe;
    iovec v = {&probe, 1};
    errno = 0;
    ssize_t n = preadv2(tga, &v, 1, off_t(tga_frame.pixel_offset + tga_frame.pixel_bytes / 2), RWF_NOWAIT);
    return n == 1 || errno != EAGAIN;
#else
    return true;
#endif
}

static void take_back_band(int band, int, void*)
{
    const band_chunks& b = bands_of_frame[band];
    for (unsigned chunk = 0; b.first_row + chunk * chunk_rows < b.end_row; chunk++) {
        if (!chunk_delivered[b.first_chunk + chunk])
            continue;
        unsigned row, rows;
        chunk_rows_of(b, chunk, &row, &rows);
        image_rows(row, rows, true);
    }
}

// Splits the frame's stored rows into the bands' chunks: the rows holding
// each band's canvas rows, mirrored for a frame stored bottom row first.
static void plan_chunks()
{
    unsigned height = canvas_tgah.Height, row_bytes = 3u * canvas_tgah.Width;
    // Rows of a canvas 0 pixels wide hold no bytes: one chunk per band.
    chunk_rows = row_bytes == 0 ? 65535u : row_bytes >= IMAGE_CHUNK_BYTES ? 1 : unsigned(IMAGE_CHUNK_BYTES / row_bytes);
    int count = bands_count();
    unsigned chunks = 0;
    for (int band = 0; band < count; band++) {
        band_chunks& b = bands_of_frame[band];
        unsigned y0, y1;
        band_rows(band, count, height, &y0, &y1);
        b.first_row = tga_frame.top_first ? y0 : height - y1;
        b.end_row = b.first_row + (y1 - y0);
        unsigned n = (y1 - y0 + chunk_rows - 1) / chunk_rows;
        b.first_chunk = chunks;
        b.range.store(n, std::memory_order_relaxed);
        chunks += n;
    }
    std::memset(chunk_delivered, 0, chunks);
    frame_short = false;
}

int imageLoad(const char* name)
{
    struct stat st;
    if (!open_regular(name, &st))
        return 0;
    if (!fread_tgaheader(name) || tgah.Width != canvas_tgah.Width || tgah.Height != canvas_tgah.Height) {
        close_tga();
        return 0;
    }
    tga_frame = tga_layoutOf(&tgah);
    if (std::uint64_t(st.st_size) < tga_frame.pixel_offset + tga_frame.pixel_bytes) {
        close_tga();
        return 0;
    }
    plan_chunks();
    bands_run(bands_count() > 1 && !frame_cached() ? read_in_order : read_band, nullptr);
    close_tga();
    if (!frame_short)
        return 1;
    if (image_rows)
        bands_run(take_back_band, nullptr);
    return 0;
}
