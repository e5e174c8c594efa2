#include "png/png_frame.h"

#include <cstring>
#include <strings.h>

#include "platform/read_at.h"

bool png_named(const char* name)
{
    const std::size_t n = std::strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".png") == 0;
}

#ifndef QUILMAR_PNG

bool png_supported()
{
    return false;
}

png_probe png_probeFile(int, std::uint64_t)
{
    return {"this build reads no PNG", 0, 0, false, false, false};
}

int png_decode(int, std::uint64_t, unsigned, unsigned, bool, bool, png_store, byte*)
{
    return 0;
}

int png_rowsOpen(png_rows* d, int, std::uint64_t, unsigned, unsigned, bool, bool)
{
    d->ctx = nullptr;
    return 0;
}

int png_rowsNext(png_rows*, byte*, unsigned)
{
    return 0;
}

int png_rowsEnd(png_rows*)
{
    return 0;
}

void png_rowsClose(png_rows*) {}

#else

#include <spng.h>

namespace {

// The canvas is a TGA: 16-bit width and height.
constexpr std::uint32_t SIDE_MAX = 65535;
// Any chunk libspng keeps in memory, and all the ancillary chunks it caches
// together: a colour profile or text of a frame is never larger, and a lying
// length costs no more than this.
constexpr std::size_t CHUNK_BYTES_MAX = 16u << 20, CACHE_BYTES_MAX = 16u << 20;

int read_stream(spng_ctx*, void* user, void* dest, std::size_t length)
{
    png_stream& f = *static_cast<png_stream*>(user);
    if (length > f.size - f.offset)
        return SPNG_IO_EOF;
    const std::uint64_t got = read_at(f.fd, dest, length, f.offset);
    f.offset += got;
    return got == length ? 0 : SPNG_IO_EOF;
}

// A decoder context on the file, with the limits set; nullptr when libspng
// refuses one. Freed by the caller with spng_ctx_free.
spng_ctx* open_context(png_stream* stream)
{
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx)
        return nullptr;
    if (spng_set_image_limits(ctx, SIDE_MAX, SIDE_MAX) != 0
        || spng_set_chunk_limits(ctx, CHUNK_BYTES_MAX, CACHE_BYTES_MAX) != 0
        || spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD) != 0
        || spng_set_png_stream(ctx, read_stream, stream) != 0) {
        spng_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool has_alpha(spng_ctx* ctx, const spng_ihdr& ihdr, int* error)
{
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
        return true;
    spng_trns trns;
    const int ret = spng_get_trns(ctx, &trns);
    *error = ret == SPNG_ECHUNKAVAIL ? 0 : ret;
    return ret == 0;
}

// Whether the frame of `ctx` is still `width` x `height`, of the sample
// depth and alpha its probe found; if so starts decoding it row by row, and
// says through `interlaced` whether it is.
bool start_decoding(spng_ctx* ctx, unsigned width, unsigned height, bool samples16, bool alpha, bool* interlaced)
{
    spng_ihdr ihdr;
    int error = 0;
    const bool same = spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.width == width && ihdr.height == height
        && (ihdr.bit_depth == 16) == samples16 && has_alpha(ctx, ihdr, &error) == alpha && error == 0;
    if (interlaced)
        *interlaced = same && ihdr.interlace_method != 0;
    return same
        && spng_decode_image(ctx, nullptr, 0,
                             samples16 ? SPNG_FMT_RGBA16
                                 : alpha ? SPNG_FMT_RGBA8
                                         : SPNG_FMT_RGB8,
                             SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) == 0;
}

// Red and blue of each pixel of 8-bit samples swapped: RGB(A) becomes BGR(A).
template <unsigned PIXEL_BYTES>
void swap_red_blue(byte* row, unsigned width)
{
    for (unsigned x = 0; x < width; x++, row += PIXEL_BYTES) {
        const byte red = row[0];
        row[0] = row[2];
        row[2] = red;
    }
}

void to_canvas_order(byte* row, unsigned width, bool samples16, bool alpha)
{
    if (samples16)
        return;
    if (alpha)
        swap_red_blue<4>(row, width);
    else
        swap_red_blue<3>(row, width);
}

} // namespace

bool png_supported()
{
    return true;
}

png_probe png_probeFile(int fd, std::uint64_t size)
{
    png_probe p = {nullptr, 0, 0, false, false, false};
    // What is no PNG at all is told apart from a PNG that is damaged.
    static const byte SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    byte start[8];
    if (read_at(fd, start, 8, 0) != 8 || std::memcmp(start, SIGNATURE, 8) != 0) {
        p.refusal = "not a PNG file";
        return p;
    }
    png_stream stream = {fd, 0, size};
    spng_ctx* ctx = open_context(&stream);
    if (!ctx) {
        p.refusal = "no decoder could be had";
        return p;
    }
    spng_ihdr ihdr;
    int ret = spng_get_ihdr(ctx, &ihdr);
    if (ret == SPNG_EUSER_WIDTH || ret == SPNG_EUSER_HEIGHT) {
        p.refusal = ret == SPNG_EUSER_WIDTH ? "wider than 65535" : "taller than 65535";
    } else if (ret != 0) {
        p.refusal = spng_strerror(ret);
    } else {
        p.width = ihdr.width;
        p.height = ihdr.height;
        p.samples16 = ihdr.bit_depth == 16;
        p.interlaced = ihdr.interlace_method != 0;
        p.alpha = has_alpha(ctx, ihdr, &ret);
        if (ret != 0)
            p.refusal = spng_strerror(ret);
    }
    spng_ctx_free(ctx);
    return p;
}

int png_decode(int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16, bool alpha,
               png_store store, byte* row)
{
    png_stream stream = {fd, 0, size};
    spng_ctx* ctx = open_context(&stream);
    if (!ctx)
        return 0;
    const std::size_t row_bytes = png_rowBytes(width, samples16, alpha), half = row_bytes / 2;
    int ret = 0;
    bool ok = start_decoding(ctx, width, height, samples16, alpha, nullptr);
    // An interlaced frame comes in passes: each leaves the pixels of a row
    // that other passes bring as they are, so a split row is put together
    // before every pass over it and split again after.
    while (ok) {
        spng_row_info info;
        if (spng_get_row_info(ctx, &info) != 0 || info.row_num >= height) {
            ok = false;
            break;
        }
        if (samples16) {
            byte* a = store.first + std::size_t(info.row_num) * half;
            byte* b = store.second + std::size_t(info.row_num) * half;
            std::memcpy(row, a, half);
            std::memcpy(row + half, b, half);
            ret = spng_decode_row(ctx, row, row_bytes);
            std::memcpy(a, row, half);
            std::memcpy(b, row + half, half);
        } else {
            ret = spng_decode_row(ctx, store.first + std::size_t(info.row_num) * row_bytes, row_bytes);
        }
        if (ret == SPNG_EOI)
            break;
        ok = ret == 0;
    }
    // The chunks after the image data, through IEND, are read and checked too:
    // a file cut off after its pixels is cut off all the same.
    ok = ok && spng_decode_chunks(ctx) == 0;
    spng_ctx_free(ctx);
    if (ok)
        for (unsigned y = 0; y < height; y++)
            to_canvas_order(store.first + std::size_t(y) * row_bytes, width, samples16, alpha);
    return ok;
}

int png_rowsOpen(png_rows* d, int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16,
                 bool alpha)
{
    d->stream = {fd, 0, size};
    d->width = width;
    d->height = height;
    d->next_row = 0;
    d->samples16 = samples16;
    d->alpha = alpha;
    spng_ctx* ctx = open_context(&d->stream);
    d->ctx = ctx;
    bool interlaced = false;
    if (ctx && start_decoding(ctx, width, height, samples16, alpha, &interlaced) && !interlaced)
        return 1;
    png_rowsClose(d);
    return 0;
}

int png_rowsNext(png_rows* d, byte* rows, unsigned count)
{
    spng_ctx* ctx = static_cast<spng_ctx*>(d->ctx);
    const std::size_t row_bytes = png_rowBytes(d->width, d->samples16, d->alpha);
    for (unsigned i = 0; i < count; i++, rows += row_bytes) {
        if (d->next_row >= d->height)
            return 0;
        const int ret = spng_decode_row(ctx, rows, row_bytes);
        // The last row ends the image: libspng says so with SPNG_EOI.
        if (ret != 0 && !(ret == SPNG_EOI && d->next_row + 1 == d->height))
            return 0;
        d->next_row++;
        to_canvas_order(rows, d->width, d->samples16, d->alpha);
    }
    return 1;
}

int png_rowsEnd(png_rows* d)
{
    return d->next_row == d->height && spng_decode_chunks(static_cast<spng_ctx*>(d->ctx)) == 0;
}

void png_rowsClose(png_rows* d)
{
    spng_ctx_free(static_cast<spng_ctx*>(d->ctx));
    d->ctx = nullptr;
}

#endif
