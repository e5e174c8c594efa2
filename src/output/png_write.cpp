/*
 * Encodes an image as PNG, pulling rows from the caller's result_rows and sending the compressed
 * bytes out through a write callback. png_writeResult owns the libspng context and lends it to
 * encode, which sets header and options, then feeds rows from two blocks that swap roles, one
 * being filled while the other is encoded. A png_stream carries the descriptor into the callback
 * and a failed write's errno back out, where failed turns it into the caller's errno. Without
 * QUILMAR_PNG the writer only reports a message.
 */
#include "output/png_write.h"

#include <cerrno>
#include <cstdlib>

#include "platform/fd_write.h"

#ifdef QUILMAR_PNG
#include <spng.h>
#include <zlib.h>
#endif

namespace {

// libspng's context and zlib's deflate state (256 KiB for a window of 32
// KiB at memory level 8), its rows and its stream buffer, with room.
constexpr std::uint64_t LIBRARY_BYTES = 1u << 20;

std::uint64_t row_bytes(unsigned width, bool alpha, int depth)
{
    return std::uint64_t(width) * (alpha ? 4 : 3) * (depth / 8);
}

} // namespace

std::uint64_t png_writeBytes(unsigned width, bool alpha, int depth)
{
    // Counts 67 rows, the two blocks of 32 and three more, each a byte longer for the filter type
    // PNG puts before a row: 100 RGB pixels at 8 bits give 67 x 301 = 20167 bytes plus
    // LIBRARY_BYTES.
    return (2 * PNG_BLOCK_ROWS + 3) * (row_bytes(width, alpha, depth) + 1) + LIBRARY_BYTES;
}

#ifdef QUILMAR_PNG

png_compression png_resultCompression()
{
    return {2, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_UP};
}

namespace {

struct png_stream {
    int fd;
    int cause; // the errno of the write that failed, else 0
};

int write_stream(spng_ctx*, void* user, void* data, std::size_t length)
{
    png_stream& s = *static_cast<png_stream*>(user);
    if (fd_writeAll(s.fd, data, length))
        return 0;
    // Saved at once, since later calls may change errno before failed reads the cause.
    s.cause = errno;
    return SPNG_IO_ERROR;
}

// Ends the write on libspng's error `r`: a failed write by its errno, what
// ever libspng made of it.
int failed(int r, const png_stream& stream, const char** message)
{
    if (stream.cause != 0) {
        errno = stream.cause;
        return 0;
    }
    *message = r == SPNG_EMEM ? nullptr : spng_strerror(r);
    if (r == SPNG_EMEM)
        errno = ENOMEM;
    return 0;
}

int encode(spng_ctx* ctx, png_stream& stream, const result_rows& rows, int depth, png_compression how,
           const char** message)
{
    spng_ihdr ihdr = {};
    ihdr.width = rows.width;
    ihdr.height = rows.height;
    ihdr.bit_depth = std::uint8_t(depth);
    ihdr.color_type = rows.alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    int r = spng_set_png_stream(ctx, write_stream, &stream);
    if (r == 0)
        r = spng_set_ihdr(ctx, &ihdr);
    if (r == 0)
        r = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, how.level);
    if (r == 0)
        r = spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, how.strategy);
    if (r == 0)
        r = spng_set_option(ctx, SPNG_FILTER_CHOICE, how.filters);
    // With no image and PROGRESSIVE this only starts the encoding, so the options must be set by
    // now; the rows follow one by one below.
    if (r == 0)
        r = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (r != 0)
        return failed(r, stream, message);
    const result_layout layout = depth == 16 ? LAYOUT_UNITS : LAYOUT_BYTES;
    const std::size_t row = result_rowBytes(rows, layout);
    // Two blocks: the bands fill the next while the encoder takes this one.
    unsigned char* blocks = static_cast<unsigned char*>(std::malloc(2 * PNG_BLOCK_ROWS * row));
    if (blocks == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    auto block_count = [&](unsigned y) {
        return rows.height - y < PNG_BLOCK_ROWS ? rows.height - y : unsigned(PNG_BLOCK_ROWS);
    };
    // Filled before the loop, because each pass encodes block k and fills only the other one.
    rows.fill(rows.context, layout, 0, block_count(0), blocks, FILL_ON_BANDS);
    for (unsigned y = 0, k = 0; y < rows.height && r == 0; y += PNG_BLOCK_ROWS, k ^= 1) {
        unsigned char* block = blocks + k * PNG_BLOCK_ROWS * row;
        const unsigned next = y + PNG_BLOCK_ROWS;
        // With 70 rows the passes start at y = 0, 32 and 64 and encode 32, 32 and 6 rows from
        // blocks 0, 1 and 0; the last starts no fill.
        if (next < rows.height)
            rows.fill(rows.context, layout, next, block_count(next), blocks + (k ^ 1) * PNG_BLOCK_ROWS * row,
                      FILL_BEHIND);
        const unsigned count = block_count(y);
        for (unsigned i = 0; i < count && r == 0; i++)
            r = spng_encode_row(ctx, block + i * row, row);
        // Reached after an encoding error too, so that no band still writes into blocks when they
        // are freed.
        rows.wait(rows.context);
    }
    std::free(blocks);
    // The last row, and only it, ends the image: SPNG_EOI, the file complete.
    return r == SPNG_EOI ? 1 : failed(r == 0 ? SPNG_EINTERNAL : r, stream, message);
}

} // namespace

int png_writeResult(int fd, const result_rows& rows, int depth, png_compression how, const char** message)
{
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (ctx == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    png_stream stream = {fd, 0};
    const int ok = encode(ctx, stream, rows, depth, how, message);
    spng_ctx_free(ctx);
    return ok;
}

#else

png_compression png_resultCompression()
{
    return {0, 0, 0};
}

int png_writeResult(int, const result_rows&, int, png_compression, const char** message)
{
    *message = "this build writes no PNG files";
    return 0;
}

#endif
