#include "tga/tga_read.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

static std::atomic<bool> band_short;
static unsigned band_delivered[BANDS_MAX]; // stored rows of the band handed to image_rows

// The stored rows [*first, *end) that hold canvas rows of this band: the
// mirrored band for a frame stored bottom row first.
static void stored_band(int band, int band_count, unsigned* first, unsigned* end)
{
    unsigned height = canvas_tgah.Height;
    unsigned y0, y1;
    band_rows(band, band_count, height, &y0, &y1);
    *first = tga_frame.top_first ? y0 : height - y1;
    *end = *first + (y1 - y0);
}

static void read_band(int band, int band_count, void*)
{
    unsigned long long row_bytes = 3ull * canvas_tgah.Width;
    unsigned first, end;
    stored_band(band, band_count, &first, &end);
    unsigned chunk = row_bytes >= IMAGE_CHUNK_BYTES ? 1 : unsigned(IMAGE_CHUNK_BYTES / row_bytes);
    band_delivered[band] = 0;
    for (unsigned row = first; row < end; row += chunk) {
        unsigned rows = end - row < chunk ? end - row : chunk;
        unsigned long long length = rows * row_bytes, at = row * row_bytes;
        if (read_at(tga, image + at, length, tga_frame.pixel_offset + at) != length) {
            band_short = true;
            return;
        }
        if (image_rows)
            image_rows(row, rows, false);
        band_delivered[band] += rows;
    }
}

static void take_back_band(int band, int band_count, void*)
{
    unsigned first, end;
    stored_band(band, band_count, &first, &end);
    if (band_delivered[band] != 0)
        image_rows(first, band_delivered[band], true);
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
    band_short = false;
    bands_run(read_band, nullptr);
    close_tga();
    if (!band_short)
        return 1;
    if (image_rows)
        bands_run(take_back_band, nullptr);
    return 0;
}
