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

std::uint64_t png_decoderBytes(unsigned)
{
    return 0;
}

bool png_supported()
{
    return false;
}

png_probe png_probeFile(int, std::uint64_t, png_memory*)
{
    return {"this build reads no PNG", 0, 0, false, false, false, false, false};
}

png_result png_decode(int, std::uint64_t, unsigned, unsigned, bool, bool, bool, png_store, byte*, png_memory*)
{
    return png_result::damaged;
}

png_result png_rowsOpen(png_rows* d, int, std::uint64_t, unsigned, unsigned, bool, bool, bool, png_memory*)
{
    d->ctx = nullptr;
    return png_result::damaged;
}

png_result png_rowsNext(png_rows*, byte*, unsigned)
{
    return png_result::damaged;
}

png_result png_rowsEnd(png_rows*)
{
    return png_result::damaged;
}

void png_rowsClose(png_rows*) {}

#else

#include <atomic>
#include <cstdlib>
#include <spng.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// The canvas is a TGA: 16-bit width and height.
constexpr std::uint32_t SIDE_MAX = 65535;
// Any chunk libspng keeps in memory, and all the ancillary chunks it caches
// together: a colour profile or text of a frame is never larger, and a lying
// length costs no more than this.
constexpr std::size_t CHUNK_BYTES_MAX = 16u << 20, CACHE_BYTES_MAX = 16u << 20;
// What a decoder takes beside its rows, and how many rows of 16-bit RGBA
// pixels and a filter byte it keeps, as counted by quilmar's allocator.
constexpr std::uint64_t DECODER_FIXED_BYTES = 64u << 10, DECODER_ROWS = 4;

// quilmar's allocator for libspng, which gives it no context of its own: the
// thread that calls into libspng names the png_memory its allocations come
// from for the length of the call, and learns whether one failed. A block
// records where it came from, so that freeing it needs no such call.
struct allocating {
    png_memory* memory = nullptr;
    bool failed = false;
};
thread_local allocating current;

// Names `memory` for the calls into libspng while it lives.
struct allocating_from {
    allocating saved;
    explicit allocating_from(png_memory* memory) : saved(current) { current = {memory, false}; }
    ~allocating_from() { current = saved; }
    allocating_from(const allocating_from&) = delete;
    allocating_from& operator=(const allocating_from&) = delete;
};

// The header before every block: what it was charged and to whom, padded so
// that the block stays aligned for any type.
struct alignas(alignof(std::max_align_t)) block_header {
    png_memory* memory;
    std::size_t bytes;
};

bool charge(png_memory* m, std::size_t bytes)
{
    const std::int64_t after = m->fail_after.load(std::memory_order_relaxed);
    const std::uint64_t made = m->allocations.fetch_add(1, std::memory_order_relaxed);
    if (after >= 0 && made >= std::uint64_t(after))
        return false;
    std::uint64_t left = m->left.load(std::memory_order_relaxed);
    do {
        if (left < bytes)
            return false;
    } while (!m->left.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
}

void refund(png_memory* m, std::size_t bytes)
{
    m->left.fetch_add(bytes, std::memory_order_relaxed);
}

void* failed()
{
    current.failed = true;
    return nullptr;
}

void* charged_malloc(std::size_t size)
{
    png_memory* m = current.memory;
    const std::size_t bytes = sizeof(block_header) + size;
    if (!m || bytes < size || !charge(m, bytes))
        return failed();
    auto* h = static_cast<block_header*>(std::malloc(bytes));
    if (!h) {
        refund(m, bytes);
        return failed();
    }
    *h = {m, bytes};
    return h + 1;
}

void* charged_calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > ~std::size_t(0) / size)
        return failed();
    void* p = charged_malloc(count * size);
    if (p)
        std::memset(p, 0, count * size);
    return p;
}

void charged_free(void* p)
{
    if (!p)
        return;
    block_header* h = static_cast<block_header*>(p) - 1;
    refund(h->memory, h->bytes);
    std::free(h);
}

void* charged_realloc(void* p, std::size_t size)
{
    if (!p)
        return charged_malloc(size);
    const block_header* h = static_cast<block_header*>(p) - 1;
    const std::size_t kept = h->bytes - sizeof(block_header);
    void* moved = charged_malloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, p, kept < size ? kept : size);
    charged_free(p);
    return moved;
}

spng_alloc charged = {charged_malloc, charged_realloc, charged_calloc, charged_free};

// A context that an allocation failed in is never freed: libspng 0.7 counts
// a cached chunk before it has the memory for it, and would free past the
// end of its list. The run ends at such a frame; the contexts are kept
// here, still reachable, the few a run of tests leaves.
constexpr unsigned ABANDONED_MAX = 256;
std::atomic<spng_ctx*> abandoned[ABANDONED_MAX];
std::atomic<unsigned> abandoned_count{0};

void free_context(spng_ctx* ctx, bool starved)
{
    if (!starved) {
        spng_ctx_free(ctx);
        return;
    }
    const unsigned k = abandoned_count.fetch_add(1, std::memory_order_relaxed);
    if (k < ABANDONED_MAX)
        abandoned[k].store(ctx, std::memory_order_relaxed);
}

// What an error of libspng's says of a frame, once `current` tells whether
// an allocation failed in the call.
png_result result_of(int error)
{
    if (current.failed || error == SPNG_EMEM)
        return png_result::no_memory;
    return error == 0 || error == SPNG_EOI ? png_result::whole : png_result::damaged;
}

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
// refuses one (no memory, as `current` then says). Every chunk's CRC is
// checked, an ancillary chunk's too: a frame is not averaged without the
// tRNS it was written with. Freed by the caller with free_context.
spng_ctx* open_context(png_stream* stream)
{
    spng_ctx* ctx = spng_ctx_new2(&charged, 0);
    if (!ctx)
        return nullptr;
    if (spng_set_image_limits(ctx, SIDE_MAX, SIDE_MAX) != 0
        || spng_set_chunk_limits(ctx, CHUNK_BYTES_MAX, CACHE_BYTES_MAX) != 0
        || spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0
        || spng_set_png_stream(ctx, read_stream, stream) != 0) {
        spng_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Whether a frame of header `ihdr`, with alpha or not, is 16-bit RGB
// without alpha, whose rows are decoded as stored.
bool is_rgb16(const spng_ihdr& ihdr, bool alpha)
{
    return ihdr.bit_depth == 16 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !alpha;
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

// The colours of a palette frame into `d`: the palette's entries in canvas
// order, each with its tRNS alpha, 255 past the tRNS's end. A tRNS longer
// than the palette is taken: its entries past the palette colour no pixel,
// since a pixel of such an index is refused. Other frames get no entries.
int read_palette(spng_ctx* ctx, const spng_ihdr& ihdr, png_rows* d)
{
    d->depth = ihdr.bit_depth;
    d->entries = 0;
    if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED)
        return 0;
    spng_plte plte;
    int ret = spng_get_plte(ctx, &plte);
    if (ret != 0)
        return ret;
    spng_trns trns;
    ret = spng_get_trns(ctx, &trns);
    if (ret == SPNG_ECHUNKAVAIL)
        trns.n_type3_entries = 0;
    else if (ret != 0)
        return ret;
    for (unsigned i = 0; i < plte.n_entries; i++) {
        const spng_plte_entry& e = plte.entries[i];
        d->colours[i][0] = e.blue;
        d->colours[i][1] = e.green;
        d->colours[i][2] = e.red;
        d->colours[i][3] = i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
    }
    d->entries = plte.n_entries;
    return 0;
}

// Whether the frame of `ctx` is still `width` x `height`, of the sample
// depth and alpha its probe found; if so reads its palette into `d` and
// starts decoding it row by row, a palette frame as its indices, and says
// through `interlaced` whether it is. Returns libspng's error, or
// SPNG_EINVAL for a frame that is not the one probed.
int start_decoding(spng_ctx* ctx, png_rows* d, bool* interlaced)
{
    spng_ihdr ihdr;
    int error = spng_get_ihdr(ctx, &ihdr);
    if (error != 0)
        return error;
    const bool alpha = has_alpha(ctx, ihdr, &error);
    if (error != 0)
        return error;
    if (ihdr.width != d->width || ihdr.height != d->height || (ihdr.bit_depth == 16) != d->samples16
        || alpha != d->alpha || is_rgb16(ihdr, alpha) != d->rgb16)
        return SPNG_EINVAL;
    *interlaced = ihdr.interlace_method != 0;
    error = read_palette(ctx, ihdr, d);
    if (error != 0)
        return error;
    // SPNG_FMT_PNG: the frame's own samples, 16-bit ones in host order.
    const bool as_stored = d->entries || d->rgb16;
    const int format = as_stored ? SPNG_FMT_PNG
        : d->samples16          ? SPNG_FMT_RGBA16
        : d->alpha              ? SPNG_FMT_RGBA8
                                : SPNG_FMT_RGB8;
    return spng_decode_image(ctx, nullptr, 0, format,
                             as_stored ? SPNG_DECODE_PROGRESSIVE : SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
}

// Red and blue of each pixel of 8-bit samples swapped: RGB(A) becomes BGR(A).
template <unsigned PIXEL_BYTES>
void swap_red_blue_plain(byte* row, unsigned width)
{
    for (unsigned x = 0; x < width; x++, row += PIXEL_BYTES) {
        const byte red = row[0];
        row[0] = row[2];
        row[2] = red;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with SSSE3's byte shuffle, on the pixels that whole 16-byte
// loads cover: 5 pixels of 3 bytes a load (its last byte stored as it was
// and the next load starting on it) or 4 of 4; the rest one at a time.
// Each load is made before the store that ends where it starts, so that it
// never waits on that store. Returns the pixels left, moving `row` on.
template <unsigned PIXEL_BYTES>
__attribute__((target("ssse3"))) unsigned swap_red_blue_ssse3(byte*& row, unsigned width)
{
    constexpr unsigned PER_LOAD = PIXEL_BYTES == 3 ? 5 : 4;
    // The pixels a load at `row` reads from: one more of 3 bytes.
    constexpr unsigned LOADED = PER_LOAD + (PIXEL_BYTES == 3);
    const __m128i order = PIXEL_BYTES == 3
        ? _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15)
        : _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    if (width < LOADED)
        return width;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    for (; width >= PER_LOAD + LOADED; width -= PER_LOAD, row += PER_LOAD * PIXEL_BYTES) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + PER_LOAD * PIXEL_BYTES));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_shuffle_epi8(v, order));
        v = next;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_shuffle_epi8(v, order));
    row += PER_LOAD * PIXEL_BYTES;
    width -= PER_LOAD;
    return width;
}
#endif

template <unsigned PIXEL_BYTES>
void swap_red_blue(byte* row, unsigned width)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool shuffles = __builtin_cpu_supports("ssse3");
    if (shuffles)
        width = swap_red_blue_ssse3<PIXEL_BYTES>(row, width);
#endif
    swap_red_blue_plain<PIXEL_BYTES>(row, width);
}

// The indices of a palette frame's row, packed at its start as PNG stores
// them (most significant bits first), expanded in place into its colours,
// last pixel first so that no index is written over before it is read.
template <unsigned PIXEL_BYTES>
bool expand_indices(const png_rows& d, byte* row)
{
    const unsigned depth = d.depth, per_byte = 8 / depth, mask = (1u << depth) - 1;
    bool inside = true;
    for (unsigned x = d.width; x-- > 0;) {
        const unsigned shift = 8 - depth * (x % per_byte + 1);
        const unsigned index = (row[x / per_byte] >> shift) & mask;
        inside = inside && index < d.entries;
        std::memcpy(row + std::size_t(x) * PIXEL_BYTES, d.colours[index], PIXEL_BYTES);
    }
    return inside;
}

// One decoded row made canvas pixels, as png_frame.h says. Returns false for
// a palette index past the palette.
bool to_canvas_order(const png_rows& d, byte* row)
{
    if (d.entries)
        return d.alpha ? expand_indices<4>(d, row) : expand_indices<3>(d, row);
    if (d.samples16)
        return true;
    if (d.alpha)
        swap_red_blue<4>(row, d.width);
    else
        swap_red_blue<3>(row, d.width);
    return true;
}

// Opens the decoder of `d` on its stream and starts decoding. Returns whole,
// no_memory, or damaged for a frame not the one probed; sets `interlaced`.
png_result open_decoder(png_rows* d, bool* interlaced)
{
    spng_ctx* ctx = open_context(&d->stream);
    d->ctx = ctx;
    if (!ctx)
        return current.failed ? png_result::no_memory : png_result::damaged;
    return result_of(start_decoding(ctx, d, interlaced));
}

// Notes a decoder that an allocation failed in, which png_rowsClose then
// abandons; passes `r` on.
png_result starved(png_rows* d, png_result r)
{
    d->starved = d->starved || r == png_result::no_memory;
    return r;
}

void start_rows(png_rows* d, int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16, bool alpha,
                bool rgb16, png_memory* memory)
{
    d->ctx = nullptr;
    d->memory = memory;
    d->stream = {fd, 0, size};
    d->width = width;
    d->height = height;
    d->next_row = 0;
    d->samples16 = samples16;
    d->alpha = alpha;
    d->rgb16 = rgb16;
    d->depth = 8;
    d->entries = 0;
    d->starved = false;
}

} // namespace

std::uint64_t png_decoderBytes(unsigned width)
{
    return DECODER_FIXED_BYTES + DECODER_ROWS * (std::uint64_t(width) * 8 + 1);
}

bool png_supported()
{
    return true;
}

png_probe png_probeFile(int fd, std::uint64_t size, png_memory* memory)
{
    png_probe p = {nullptr, 0, 0, false, false, false, false, false};
    // What is no PNG at all is told apart from a PNG that is damaged.
    static const byte SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    byte start[8];
    if (read_at(fd, start, 8, 0) != 8 || std::memcmp(start, SIGNATURE, 8) != 0) {
        p.refusal = "not a PNG file";
        return p;
    }
    allocating_from from(memory);
    png_stream stream = {fd, 0, size};
    spng_ctx* ctx = open_context(&stream);
    if (!ctx) {
        p.no_memory = current.failed;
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
        p.rgb16 = is_rgb16(ihdr, p.alpha);
        if (ret != 0)
            p.refusal = spng_strerror(ret);
    }
    p.no_memory = result_of(ret) == png_result::no_memory;
    free_context(ctx, p.no_memory);
    return p;
}

png_result png_decode(int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16, bool alpha,
                      bool rgb16, png_store store, byte* row, png_memory* memory)
{
    allocating_from from(memory);
    static thread_local png_rows d; // its colours are larger than a stack frame should hold
    start_rows(&d, fd, size, width, height, samples16, alpha, rgb16, memory);
    bool interlaced = false;
    png_result result = open_decoder(&d, &interlaced);
    spng_ctx* ctx = static_cast<spng_ctx*>(d.ctx);
    const std::size_t row_bytes = png_rowBytes(width, samples16, alpha, rgb16), half = row_bytes / 2;
    // libspng puts the indices of fewer than 8 bits that each pass brings
    // into their row by setting their bits: the rows start out clear.
    if (result == png_result::whole && d.entries && d.depth < 8)
        for (unsigned y = 0; y < height; y++)
            std::memset(store.first + std::size_t(y) * row_bytes, 0, (std::size_t(width) * d.depth + 7) / 8);
    // An interlaced frame comes in passes: each leaves the pixels of a row
    // that other passes bring as they are, so a split row is put together
    // before every pass over it and split again after. A frame of one row
    // ends after its last pass with no SPNG_EOI from the row that ends it:
    // the next row's info says so.
    while (result == png_result::whole) {
        spng_row_info info;
        int ret = spng_get_row_info(ctx, &info);
        if (ret == SPNG_EOI)
            break;
        if (ret != 0 || info.row_num >= height) {
            result = result_of(ret) == png_result::no_memory ? png_result::no_memory : png_result::damaged;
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
        result = result_of(ret);
        if (ret == SPNG_EOI)
            break;
    }
    // The chunks after the image data, through IEND, are read and checked too:
    // a file cut off after its pixels is cut off all the same.
    if (result == png_result::whole)
        result = result_of(spng_decode_chunks(ctx));
    free_context(ctx, result == png_result::no_memory);
    d.ctx = nullptr;
    for (unsigned y = 0; y < height && result == png_result::whole; y++)
        if (!to_canvas_order(d, store.first + std::size_t(y) * row_bytes))
            result = png_result::off_palette;
    return result;
}

png_result png_rowsOpen(png_rows* d, int fd, std::uint64_t size, unsigned width, unsigned height, bool samples16,
                        bool alpha, bool rgb16, png_memory* memory)
{
    allocating_from from(memory);
    start_rows(d, fd, size, width, height, samples16, alpha, rgb16, memory);
    bool interlaced = false;
    png_result result = open_decoder(d, &interlaced);
    if (result == png_result::whole && interlaced)
        result = png_result::damaged;
    if (result != png_result::whole) {
        free_context(static_cast<spng_ctx*>(d->ctx), result == png_result::no_memory);
        d->ctx = nullptr;
    }
    return result;
}

png_result png_rowsNext(png_rows* d, byte* rows, unsigned count)
{
    allocating_from from(d->memory);
    spng_ctx* ctx = static_cast<spng_ctx*>(d->ctx);
    const std::size_t row_bytes = png_rowBytes(d->width, d->samples16, d->alpha, d->rgb16);
    for (unsigned i = 0; i < count; i++, rows += row_bytes) {
        if (d->next_row >= d->height)
            return png_result::damaged;
        const int ret = spng_decode_row(ctx, rows, row_bytes);
        // The last row ends the image: libspng says so with SPNG_EOI.
        if (ret != 0 && !(ret == SPNG_EOI && d->next_row + 1 == d->height))
            return ret == SPNG_EOI ? png_result::damaged : starved(d, result_of(ret));
        d->next_row++;
        if (!to_canvas_order(*d, rows))
            return png_result::off_palette;
    }
    return png_result::whole;
}

png_result png_rowsEnd(png_rows* d)
{
    if (d->next_row != d->height)
        return png_result::damaged;
    allocating_from from(d->memory);
    return starved(d, result_of(spng_decode_chunks(static_cast<spng_ctx*>(d->ctx))));
}

void png_rowsClose(png_rows* d)
{
    free_context(static_cast<spng_ctx*>(d->ctx), d->starved);
    d->ctx = nullptr;
}

#endif
