// bench_png_floor: the least work a parallel average of PNG frames can do
// before it adds a pixel, as the yardstick the benchmark holds quilmar -png
// against.
//
//   bench_png_floor THREADS FRAME...
//
// A PNG is one compressed stream and cannot be read in bands, so each of
// THREADS threads takes whole files in turn: it reads the file into a buffer
// of its own and decodes it with libspng into 8-bit RGB rows in a buffer of
// its own, both reused from file to file, and does nothing else: no sums. The
// decoder checks the chunks' CRCs and the stream's Adler-32 as it does by
// default. The first byte of every decoded frame is added up and printed so
// that the work cannot be left out. A file that cannot be read or decoded
// ends the program with status 1.
#include <spng.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "file_buffer.h"

namespace {

struct run {
    char** names;
    int name_count;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> checksum{0};
};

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

void run_thread(run* r)
{
    file_buffer file, image;
    std::uint64_t checksum = 0;
    for (int f; !r->failed && (f = r->next.fetch_add(1)) < r->name_count;) {
        const char* name = r->names[f];
        if (!read_file(name, &file)) {
            std::fprintf(stderr, "bench_png_floor: cannot read %s: %s\n", name, std::strerror(errno));
            r->failed = true;
            break;
        }
        if (int e = decode(file, &image)) {
            std::fprintf(stderr, "bench_png_floor: cannot decode %s: %s\n", name, spng_strerror(e));
            r->failed = true;
            break;
        }
        checksum += image.size ? image.bytes[0] : 0;
    }
    r->checksum += checksum;
}

}  // namespace

int main(int argc, char** argv)
{
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_png_floor THREADS FRAME...\n");
        return 2;
    }
    run r;
    r.names = argv + 2;
    r.name_count = argc - 2;
    std::vector<std::thread> pool;
    for (long k = 1; k < threads; k++)
        pool.emplace_back(run_thread, &r);
    run_thread(&r);
    for (std::thread& t : pool)
        t.join();
    if (r.failed)
        return 1;
    std::printf("%llu\n", (unsigned long long)r.checksum.load());
    return 0;
}
