// bench_png_floor: the least work a parallel average of PNG frames can do, as
// the yardstick the benchmark holds quilmar -png against.
//
//   bench_png_floor [-16 | -16rgba] THREADS FRAME...
//
// A PNG is one compressed stream and cannot be read in bands, so each of
// THREADS threads takes whole files in turn. The decoder checks the chunks'
// CRCs and the stream's Adler-32 as it does by default. A file that cannot be
// read or decoded ends the program with status 1.
//
// Without -16, the floor of 8-bit frames: the thread reads the file into a
// buffer of its own, decodes it with libspng into 8-bit RGB rows in another,
// both reused from file to file, and does nothing else: no sums. The first
// byte of every decoded frame is added up and printed so that the work cannot
// be left out. 16-bit frames are decoded to 8 bits the same way.
//
// With -16, the floor of 16-bit frames at their own depth, with the sums
// quilmar must keep for them; the frames must be 16-bit RGB of one size, not
// interlaced. The decoder reads the file in the pieces it asks for (pread),
// which stay in cache, and decodes it row by row into one row that stays in
// cache too, in the stream's own layout (SPNG_FMT_PNG: three samples a pixel,
// host order); each row's samples are added into 32-bit sums of the thread's
// own, a whole canvas of them in 2 MiB pages. The first frame a thread takes
// is stored into its sums rather than added, so that each page is faulted in
// once and never zeroed. After one barrier each thread adds one band of rows
// of every thread's sums into the first thread's. Measured on 20 frames of
// 1920x1080 on 15 threads: reading each file whole first, as the 8-bit floor
// does, took 1.4 times as long; -16rgba, which decodes to RGBA16 as quilmar
// asks libspng to and leaves alpha out of the sums, 1.13 times as long.
// A checksum of all sums goes to standard output: the sum over every sum s[i]
// of s[i] x (2i + 1), modulo 2^64, where i counts the samples (red, green,
// blue) top row first, as bench/png_frames.py -16 writes beside its frames.
#include <fcntl.h>
#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "file_buffer.h"

namespace {

struct free_sums {
    void operator()(std::uint32_t* p) const { std::free(p); }
};
using sums_ptr = std::unique_ptr<std::uint32_t[], free_sums>;

struct run {
    char** names;
    int name_count;
    int threads;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> checksum{0};
    // With -16: the canvas's size, taken from the first frame, and one
    // canvas of sums a thread, allocated by its thread for its first frame.
    std::uint32_t width = 0, height = 0;
    bool sixteen = false;
    bool native = true;  // SPNG_FMT_PNG rather than SPNG_FMT_RGBA16
    std::vector<sums_ptr> own;
};

void fail(run* r, const char* name, const char* why)
{
    std::fprintf(stderr, "bench_png_floor: %s: %s\n", name, why);
    r->failed = true;
}

// Decodes the PNG in `file` into `image` as 8-bit RGB; 0 or libspng's error.
int decode(const file_buffer& file, file_buffer* image)
{
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx)
        return SPNG_EMEM;
    std::size_t size = 0;
    int e = spng_set_png_buffer(ctx, file.bytes.get(), file.size);
    if (!e)
        e = spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size);
    if (!e) {
        make_room(image, size);
        e = spng_decode_image(ctx, image->bytes.get(), size, SPNG_FMT_RGB8, 0);
    }
    spng_ctx_free(ctx);
    return e;
}

// Room for `count` sums in 2 MiB pages where the kernel gives them, left
// uninitialised: the first frame is stored into them.
sums_ptr huge_sums(std::uint64_t count)
{
    constexpr std::size_t huge = std::size_t(2) << 20;
    std::size_t bytes = (std::size_t(count) * sizeof(std::uint32_t) + huge - 1) & ~(huge - 1);
    void* p = std::aligned_alloc(huge, bytes);
    if (p)
        madvise(p, bytes, MADV_HUGEPAGE);
    return sums_ptr(static_cast<std::uint32_t*>(p));
}

// Adds (or, for a thread's first frame, stores) one decoded row of `width`
// pixels into `sums`: three samples a pixel, or RGBA16, of which alpha is
// left out; host order either way.
template <bool Native, bool First>
void add_row(std::uint32_t* __restrict sums, const unsigned char* __restrict row, std::uint32_t width)
{
    const std::uint16_t* samples = reinterpret_cast<const std::uint16_t*>(row);
    if constexpr (Native) {
        for (std::size_t i = 0; i < std::size_t(width) * 3; i++)
            sums[i] = First ? samples[i] : sums[i] + samples[i];
    } else {
        for (std::size_t x = 0; x < width; x++)
            for (std::size_t c = 0; c < 3; c++)
                sums[3 * x + c] = First ? samples[4 * x + c] : sums[3 * x + c] + samples[4 * x + c];
    }
}

// The file a decoder reads as it goes, in the pieces it asks for.
struct file_stream {
    int fd;
    off_t offset;
};

int read_stream(spng_ctx*, void* user, void* dest, std::size_t length)
{
    file_stream* f = static_cast<file_stream*>(user);
    for (std::size_t done = 0; done < length;) {
        ssize_t got = pread(f->fd, static_cast<char*>(dest) + done, length - done, f->offset);
        if (got <= 0)
            return SPNG_IO_EOF;
        done += std::size_t(got);
        f->offset += got;
    }
    return 0;
}

// Decodes one 16-bit frame row by row into `row` and adds it into `sums`.
bool sum_frame(run* r, const char* name, file_stream* file, std::uint32_t* sums, bool first, file_buffer* row)
{
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) {
        fail(r, name, "out of memory");
        return false;
    }
    spng_ihdr ihdr;
    const int format = r->native ? SPNG_FMT_PNG : SPNG_FMT_RGBA16;
    int e = spng_set_png_stream(ctx, read_stream, file);
    if (!e)
        e = spng_get_ihdr(ctx, &ihdr);
    if (!e && (ihdr.bit_depth != 16 || ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR || ihdr.interlace_method
               || ihdr.width != r->width || ihdr.height != r->height)) {
        spng_ctx_free(ctx);
        fail(r, name, "not a 16-bit RGB frame of the first frame's size, stored without interlace");
        return false;
    }
    const std::size_t row_bytes = std::size_t(r->width) * (r->native ? 6 : 8);
    make_room(row, row_bytes);
    if (!e)
        e = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_PROGRESSIVE);
    for (std::uint32_t y = 0; !e && y < r->height; y++) {
        e = spng_decode_row(ctx, row->bytes.get(), row_bytes);
        if (e == SPNG_EOI && y + 1 == r->height)
            e = 0;
        std::uint32_t* to = sums + std::size_t(y) * r->width * 3;
        if (e)
            break;
        if (r->native)
            first ? add_row<true, true>(to, row->bytes.get(), r->width) : add_row<true, false>(to, row->bytes.get(), r->width);
        else
            first ? add_row<false, true>(to, row->bytes.get(), r->width) : add_row<false, false>(to, row->bytes.get(), r->width);
    }
    spng_ctx_free(ctx);
    if (e)
        fail(r, name, spng_strerror(e));
    return !e;
}

void run_thread(run* r)
{
    file_buffer file, image;
    std::uint64_t checksum = 0;
    for (int f; !r->failed && (f = r->next.fetch_add(1)) < r->name_count;) {
        const char* name = r->names[f];
        if (!read_file(name, &file)) {
            fail(r, name, std::strerror(errno));
            break;
        }
        if (int e = decode(file, &image)) {
            fail(r, name, spng_strerror(e));
            break;
        }
        checksum += image.size ? image.bytes[0] : 0;
    }
    r->checksum += checksum;
}

std::uint64_t checksum_of(const std::uint32_t* sums, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t checksum = 0, weight = 2 * from + 1;
    for (std::uint64_t i = from; i < to; i++, weight += 2)
        checksum += sums[i] * weight;
    return checksum;
}

void sum_thread(run* r, int thread, std::barrier<>* all_summed)
{
    file_buffer row;
    sums_ptr& mine = r->own[std::size_t(thread)];
    const std::uint64_t samples = std::uint64_t(r->width) * r->height * 3;
    for (int f; !r->failed && (f = r->next.fetch_add(1)) < r->name_count;) {
        const char* name = r->names[f];
        file_stream file{open(name, O_RDONLY | O_CLOEXEC), 0};
        if (file.fd < 0) {
            fail(r, name, std::strerror(errno));
            break;
        }
        const bool first = !mine;
        if (first && !(mine = huge_sums(samples))) {
            close(file.fd);
            fail(r, name, "out of memory");
            break;
        }
        const bool summed = sum_frame(r, name, &file, mine.get(), first, &row);
        close(file.fd);
        if (!summed)
            break;
    }
    all_summed->arrive_and_wait();
    if (r->failed)
        return;
    // Every thread finds the same first thread with sums and adds the others'
    // into its band of them.
    const std::uint64_t row_samples = std::uint64_t(r->width) * 3;
    const std::uint64_t from = r->height * std::uint64_t(thread) / unsigned(r->threads) * row_samples;
    const std::uint64_t to = r->height * std::uint64_t(thread + 1) / unsigned(r->threads) * row_samples;
    std::uint32_t* into = nullptr;
    for (sums_ptr& o : r->own) {
        if (!o)
            continue;
        if (!into) {
            into = o.get();
            continue;
        }
        const std::uint32_t* __restrict add = o.get();
        for (std::uint64_t i = from; i < to; i++)
            into[i] += add[i];
    }
    if (into)
        r->checksum += checksum_of(into, from, to);
}

// The first frame's size, for -16.
bool read_size(run* r)
{
    file_buffer file;
    if (!read_file(r->names[0], &file)) {
        fail(r, r->names[0], std::strerror(errno));
        return false;
    }
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr;
    int e = ctx ? spng_set_png_buffer(ctx, file.bytes.get(), file.size) : SPNG_EMEM;
    if (!e)
        e = spng_get_ihdr(ctx, &ihdr);
    spng_ctx_free(ctx);
    if (e) {
        fail(r, r->names[0], spng_strerror(e));
        return false;
    }
    r->width = ihdr.width;
    r->height = ihdr.height;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    run r;
    if (argc > 1 && (std::strcmp(argv[1], "-16") == 0 || std::strcmp(argv[1], "-16rgba") == 0)) {
        r.sixteen = true;
        r.native = argv[1][3] == '\0';
        argc--;
        argv++;
    }
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_png_floor [-16 | -16rgba] THREADS FRAME...\n");
        return 2;
    }
    r.names = argv + 2;
    r.name_count = argc - 2;
    r.threads = int(threads);
    std::vector<std::thread> pool;
    if (r.sixteen) {
        if (!read_size(&r))
            return 1;
        r.own = std::vector<sums_ptr>(std::size_t(threads));
        std::barrier all_summed(threads);
        for (int k = 1; k < threads; k++)
            pool.emplace_back(sum_thread, &r, k, &all_summed);
        sum_thread(&r, 0, &all_summed);
        for (std::thread& t : pool)
            t.join();
    } else {
        for (long k = 1; k < threads; k++)
            pool.emplace_back(run_thread, &r);
        run_thread(&r);
        for (std::thread& t : pool)
            t.join();
    }
    if (r.failed)
        return 1;
    std::printf("%llu\n", (unsigned long long)r.checksum.load());
    return 0;
}
