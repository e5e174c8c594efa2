// bench_rle_floor: the least work a parallel average of run-length encoded
// frames can do, as the yardstick the benchmark holds quilmar -any against.
//
//   bench_rle_floor THREADS FRAME...
//
// A run-length frame is one stream of packets and cannot be read in bands, so
// each of THREADS threads takes whole frames in turn: it reads the file into a
// buffer of its own, expands the packets into a frame buffer of its own, and
// adds the frame's rows into 16-bit sums (wrapping: the sums are not a result).
// The sums are shared and cut into THREADS bands of rows, each under a lock
// of its own; a thread adds its frame band by band, starting at its own band
// and taking the bands no other thread holds, as quilmar's batch does. (Sums
// of each thread's own, added up band by band at the end, took 1.6 to 1.8
// times as long for 50 frames of 1920x1080 on 15 threads: each thread faults
// in and zeroes a whole canvas of sums, and the combining reads them all.)
// The sum of all sums goes to standard output so the work cannot be left out.
//
// The frames are taken to be run-length encoded 24-bit TGA (type 10) of one
// size whose header, identification field and colour map are as long as the
// first frame's; the first frame's header gives the layout. Rows are added in
// the order they are stored. A frame that cannot be opened or whose packets
// end before its last pixel ends the program with status 1.
#include <fcntl.h>
#include <unistd.h>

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

constexpr unsigned pixel_bytes = 3;

struct layout {
    std::uint64_t pixels_at;  // offset of the first packet
    std::uint64_t row_bytes;
    unsigned height;
};

struct alignas(64) band_lock {
    std::atomic<bool> held{false};
};

struct run {
    layout frame;
    char** names;
    int name_count;
    int bands;
    std::atomic<int> next_frame{0};
    std::atomic<bool> failed{false};
    std::vector<std::uint16_t> sums;
    std::vector<band_lock> locks;  // one a band
};

bool read_layout(const char* name, layout* out)
{
    unsigned char h[18];
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, h, sizeof h, 0) != ssize_t(sizeof h)) {
        std::fprintf(stderr, "bench_rle_floor: cannot read the header of %s\n", name);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    if (h[2] != 10 || h[16] != 24) {
        std::fprintf(stderr, "bench_rle_floor: %s is not a run-length encoded 24-bit TGA\n", name);
        return false;
    }
    unsigned map_entries = h[5] | h[6] << 8, map_bits = h[7];
    std::uint64_t map_bytes = h[1] ? std::uint64_t(map_entries) * ((map_bits + 7) / 8) : 0;
    out->pixels_at = 18 + h[0] + map_bytes;
    out->row_bytes = pixel_bytes * std::uint64_t(h[12] | h[13] << 8);
    out->height = h[14] | h[15] << 8;
    return true;
}

// Expands the packets from `in` into all `pixels` pixels of `out`; false when
// the packets end first. A packet is a byte c: when c & 0x80 is set, (c & 0x7f)
// + 1 copies of the pixel that follows; otherwise c + 1 literal pixels.
bool expand(const unsigned char* in, std::size_t in_size, unsigned char* out, std::uint64_t pixels)
{
    std::size_t at = 0;
    std::uint64_t done = 0;
    while (done < pixels) {
        if (at >= in_size)
            return false;
        unsigned c = in[at++];
        std::uint64_t n = (c & 0x7f) + 1u;
        if (n > pixels - done)
            n = pixels - done;
        unsigned char* to = out + done * pixel_bytes;
        if (c & 0x80) {
            if (in_size - at < pixel_bytes)
                return false;
            for (std::uint64_t k = 0; k < n; k++, to += pixel_bytes)
                std::memcpy(to, in + at, pixel_bytes);
            at += pixel_bytes;
        } else {
            std::size_t length = std::size_t(n) * pixel_bytes;
            if (in_size - at < length)
                return false;
            std::memcpy(to, in + at, length);
            at += length;
        }
        done += n;
    }
    return true;
}

void band_range(const run& r, int band, std::uint64_t* from, std::uint64_t* to)
{
    *from = std::uint64_t(r.frame.height) * std::uint64_t(band) / std::uint64_t(r.bands) * r.frame.row_bytes;
    *to = std::uint64_t(r.frame.height) * std::uint64_t(band + 1) / std::uint64_t(r.bands) * r.frame.row_bytes;
}

void add_bytes(std::uint16_t* sums, const unsigned char* bytes, std::uint64_t from, std::uint64_t to)
{
    for (std::uint64_t i = from; i < to; i++)
        sums[i] = std::uint16_t(sums[i] + bytes[i]);
}

// Adds the expanded frame into the shared sums, each band while no other
// thread holds it, starting at band `start`.
void add_shared(run& r, const unsigned char* frame, int start)
{
    std::vector<bool> added(std::size_t(r.bands), false);
    int left = r.bands;
    while (left > 0) {
        bool took = false;
        for (int i = 0; i < r.bands; i++) {
            int band = (start + i) % r.bands;
            std::atomic<bool>& held = r.locks[std::size_t(band)].held;
            if (added[std::size_t(band)] || held.load(std::memory_order_relaxed)
                || held.exchange(true, std::memory_order_acquire))
                continue;
            std::uint64_t from, to;
            band_range(r, band, &from, &to);
            add_bytes(r.sums.data(), frame, from, to);
            held.store(false, std::memory_order_release);
            added[std::size_t(band)] = true;
            left--;
            took = true;
        }
        if (!took)
            std::this_thread::yield();
    }
}

void run_thread(run* r, int thread)
{
    const std::uint64_t frame_bytes = r->frame.row_bytes * r->frame.height;
    file_buffer file, frame;
    for (int f; !r->failed && (f = r->next_frame.fetch_add(1)) < r->name_count;) {
        const char* name = r->names[f];
        if (!read_file(name, &file)) {
            std::fprintf(stderr, "bench_rle_floor: cannot read %s: %s\n", name, std::strerror(errno));
            r->failed = true;
            break;
        }
        make_room(&frame, frame_bytes);
        if (file.size < r->frame.pixels_at
            || !expand(file.bytes.get() + r->frame.pixels_at, file.size - r->frame.pixels_at, frame.bytes.get(),
                       frame_bytes / pixel_bytes)) {
            std::fprintf(stderr, "bench_rle_floor: %s is short\n", name);
            r->failed = true;
            break;
        }
        add_shared(*r, frame.bytes.get(), thread % r->bands);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_rle_floor THREADS FRAME...\n");
        return 2;
    }
    run r;
    if (!read_layout(argv[2], &r.frame))
        return 1;
    r.names = argv + 2;
    r.name_count = argc - 2;
    r.bands = int(threads);
    r.sums.assign(r.frame.row_bytes * r.frame.height, 0);
    r.locks = std::vector<band_lock>(std::size_t(threads));

    std::vector<std::thread> pool;
    for (int k = 1; k < threads; k++)
        pool.emplace_back(run_thread, &r, k);
    run_thread(&r, 0);
    for (std::thread& t : pool)
        t.join();
    if (r.failed)
        return 1;

    std::uint64_t checksum = 0;
    for (std::uint16_t s : r.sums)
        checksum += s;
    std::printf("%llu\n", (unsigned long long)checksum);
    return 0;
}
