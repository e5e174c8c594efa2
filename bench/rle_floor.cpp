// bench_rle_floor: the least work a parallel average of run-length encoded
// frames can do, as the yardstick the benchmark holds quilmar -any against.
//
//   bench_rle_floor [-s] THREADS FRAME...
//
// A run-length frame is one stream of packets and cannot be read in bands, so
// each of THREADS threads takes whole frames in turn.
//
// With -s, the streaming floor: a thread reads its frame in 256 KiB pieces,
// expands the packets 64K pixels at a time into a buffer that stays in cache,
// and adds each such piece into sums of its own, a whole canvas of them; the
// first frame a thread takes is stored into its sums rather than added, so
// that each page of them is faulted in once and never zeroed, and the sums
// ask for 2 MiB pages (madvise MADV_HUGEPAGE). After one
// barrier each thread adds one band of rows of every thread's sums into the
// first thread's. Without -s, the earlier floor, kept so that tables can be
// compared with earlier measurements: a thread reads the whole file into a
// buffer of its own, expands the whole frame into another, and adds the
// frame's rows into shared sums cut into THREADS bands of rows, each under a
// lock of its own, band by band, starting at its own band and taking the
// bands no other thread holds.
//
// Sums are 16 bits wide for up to 257 frames, which cannot carry, 32 bits
// for more. A checksum of all sums goes to standard output so the work cannot
// be left out: the sum over every sum s[i] of s[i] x (2i + 1), modulo 2^64,
// where i counts the bytes of the expanded pixels in stored order, the same
// checksum as bench_floor's over the same frames stored uncompressed.
//
// The frames are taken to be run-length encoded 24-bit TGA (type 10) of one
// size whose header, identification field and colour map are as long as the
// first frame's; the first frame's header gives the layout. Rows are added in
// the order they are stored. A frame that cannot be opened or whose packets
// end before its last pixel ends the program with status 1.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

constexpr unsigned pixel_bytes = 3;
constexpr std::size_t read_bytes = 256 * 1024;
constexpr std::size_t piece_pixels = 64 * 1024;
constexpr std::size_t packet_most = 1 + 128 * pixel_bytes;  // a raw packet of 128 pixels

struct layout {
    std::uint64_t pixels_at;  // offset of the first packet
    std::uint64_t row_bytes;
    unsigned height;
};

struct alignas(64) band_lock {
    std::atomic<bool> held{false};
};

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename Sum>
using sums_ptr = std::unique_ptr<Sum[], free_deleter>;

// A thread's own sums of the streaming floor: none until it takes a frame.
template <typename Sum>
struct alignas(64) own_sums {
    sums_ptr<Sum> sums;
};

// Room for `count` sums in 2 MiB pages where the kernel gives them, left
// uninitialised: the first frame is stored into them. Measured on 50 frames
// of 1920x1080 on 15 threads, 4 KiB pages took 1.5 to 1.8 times as long, most
// of it faulting in each thread's 12 MB of sums.
template <typename Sum>
sums_ptr<Sum> huge_sums(std::uint64_t count)
{
    constexpr std::size_t huge = std::size_t(2) << 20;
    std::size_t bytes = (std::size_t(count) * sizeof(Sum) + huge - 1) & ~(huge - 1);
    void* p = std::aligned_alloc(huge, bytes);
    if (p)
        madvise(p, bytes, MADV_HUGEPAGE);
    return sums_ptr<Sum>(static_cast<Sum*>(p));
}

template <typename Sum>
struct run {
    layout frame;
    char** names;
    int name_count;
    int bands;
    std::atomic<int> next_frame{0};
    std::atomic<bool> failed{false};
    std::vector<Sum> sums;          // the shared sums of the earlier floor
    std::vector<band_lock> locks;   // one a band
    std::vector<own_sums<Sum>> own; // one a thread, for -s
    std::vector<std::uint64_t> checksums;  // one a band, for -s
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

template <typename Sum>
void band_range(const run<Sum>& r, int band, std::uint64_t* from, std::uint64_t* to)
{
    *from = std::uint64_t(r.frame.height) * std::uint64_t(band) / std::uint64_t(r.bands) * r.frame.row_bytes;
    *to = std::uint64_t(r.frame.height) * std::uint64_t(band + 1) / std::uint64_t(r.bands) * r.frame.row_bytes;
}

// The add loops are built for each vector width, chosen by the processor at
// load time, as quilmar's own are; one set for each width of sums (a
// multiversioned function cannot be a template).
#define SUM_LOOPS(Sum)                                                                 \
    __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))         \
    void add_bytes(Sum* sums, const unsigned char* bytes, std::size_t count)           \
    {                                                                                  \
        for (std::size_t i = 0; i < count; i++)                                        \
            sums[i] = Sum(sums[i] + bytes[i]);                                         \
    }                                                                                  \
    __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))         \
    void store_bytes(Sum* sums, const unsigned char* bytes, std::size_t count)         \
    {                                                                                  \
        for (std::size_t i = 0; i < count; i++)                                        \
            sums[i] = bytes[i];                                                        \
    }                                                                                  \
    __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))         \
    void add_sums(Sum* to, const Sum* from, std::size_t count)                         \
    {                                                                                  \
        for (std::size_t i = 0; i < count; i++)                                        \
            to[i] = Sum(to[i] + from[i]);                                              \
    }
SUM_LOOPS(std::uint16_t)
SUM_LOOPS(std::uint32_t)
#undef SUM_LOOPS

template <typename Sum>
std::uint64_t checksum_of(const Sum* sums, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t checksum = 0, weight = 2 * from + 1;
    for (std::uint64_t i = from; i < to; i++, weight += 2)
        checksum += sums[i] * weight;
    return checksum;
}

// --- the earlier floor: whole frames, shared sums under band locks ----------------

// Adds the expanded frame into the shared sums, each band while no other
// thread holds it, starting at band `start`.
template <typename Sum>
void add_shared(run<Sum>& r, const unsigned char* frame, int start)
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
            for (std::uint64_t k = from; k < to; k++)
                r.sums[k] = Sum(r.sums[k] + frame[k]);
            held.store(false, std::memory_order_release);
            added[std::size_t(band)] = true;
            left--;
            took = true;
        }
        if (!took)
            std::this_thread::yield();
    }
}

template <typename Sum>
void run_thread(run<Sum>* r, int thread)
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

// --- the streaming floor ------------------------------------------------------------

// The packets of one frame file as they are read, 256 KiB at a time.
struct packet_stream {
    int fd = -1;
    std::uint64_t offset = 0;     // of the next read
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[read_bytes + packet_most]};
    std::size_t at = 0, size = 0; // the unread bytes are [at, size)
    bool ended = false;

    // Makes at least `want` (at most packet_most) unread bytes held, unless the
    // file ends first; false when it ends first.
    bool hold(std::size_t want)
    {
        if (size - at >= want)
            return true;
        if (ended)
            return false;
        std::memmove(bytes.get(), bytes.get() + at, size - at);
        size -= at;
        at = 0;
        while (size < want && !ended) {
            ssize_t got = pread(fd, bytes.get() + size, read_bytes, off_t(offset));
            if (got <= 0) {
                ended = true;
                break;
            }
            size += std::size_t(got);
            offset += std::uint64_t(got);
        }
        return size - at >= want;
    }
};

// Expands the next `pixels` pixels of the stream into `out`, which has room
// for 127 pixels more: a packet that runs past the piece is expanded whole,
// and `*over` tells how many pixels past the piece it went. The packets are
// cut short at `left` pixels, the rest of the frame. False when the packets
// end first.
bool expand_piece(packet_stream* in, unsigned char* out, std::size_t pixels, std::uint64_t left, std::size_t* over)
{
    std::size_t done = 0;
    while (done < pixels) {
        if (!in->hold(1))
            return false;
        unsigned c = in->bytes[in->at];
        std::size_t n = (c & 0x7f) + 1u;
        if (n > left - done)
            n = std::size_t(left - done);
        unsigned char* to = out + done * pixel_bytes;
        if (c & 0x80) {
            if (!in->hold(1 + pixel_bytes))
                return false;
            const unsigned char* p = &in->bytes[in->at + 1];
            for (std::size_t k = 0; k < n; k++, to += pixel_bytes) {
                to[0] = p[0];
                to[1] = p[1];
                to[2] = p[2];
            }
            in->at += 1 + pixel_bytes;
        } else {
            std::size_t length = n * pixel_bytes;
            if (!in->hold(1 + length))
                return false;
            std::memcpy(to, &in->bytes[in->at + 1], length);
            in->at += 1 + length;
        }
        done += n;
    }
    *over = done - pixels;
    return true;
}

// Streams frame `name` into `sums`: stored into them when `first`, else added.
template <typename Sum>
bool stream_frame(const run<Sum>& r, const char* name, Sum* sums, bool first, packet_stream* in,
                  unsigned char* piece)
{
    const std::uint64_t pixels = r.frame.row_bytes * r.frame.height / pixel_bytes;
    in->fd = open(name, O_RDONLY | O_CLOEXEC);
    if (in->fd < 0) {
        std::fprintf(stderr, "bench_rle_floor: cannot read %s: %s\n", name, std::strerror(errno));
        return false;
    }
    in->offset = r.frame.pixels_at;
    in->at = in->size = 0;
    in->ended = false;
    std::size_t carried = 0;  // pixels at the start of `piece` expanded before
    bool ok = true;
    for (std::uint64_t done = 0; done < pixels;) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(piece_pixels, pixels - done));
        std::size_t over = 0;
        // The pixels carried over never reach past the frame, so want >= carried.
        if (want > carried
            && !expand_piece(in, piece + carried * pixel_bytes, want - carried, pixels - done - carried, &over)) {
            std::fprintf(stderr, "bench_rle_floor: %s is short\n", name);
            ok = false;
            break;
        }
        std::size_t bytes = want * pixel_bytes;
        Sum* s = sums + done * pixel_bytes;
        if (first)
            store_bytes(s, piece, bytes);
        else
            add_bytes(s, piece, bytes);
        std::memmove(piece, piece + bytes, over * pixel_bytes);
        carried = over;
        done += want;
    }
    close(in->fd);
    return ok;
}

template <typename Sum>
void stream_thread(run<Sum>* r, int thread, std::barrier<>* all_summed)
{
    const std::uint64_t frame_bytes = r->frame.row_bytes * r->frame.height;
    packet_stream in;
    std::unique_ptr<unsigned char[]> piece(new unsigned char[(piece_pixels + 128) * pixel_bytes]);
    sums_ptr<Sum>& mine = r->own[std::size_t(thread)].sums;
    for (int f; !r->failed && (f = r->next_frame.fetch_add(1)) < r->name_count;) {
        bool first = !mine;
        if (first && !(mine = huge_sums<Sum>(frame_bytes))) {
            std::fprintf(stderr, "bench_rle_floor: out of memory\n");
            r->failed = true;
            break;
        }
        if (!stream_frame(*r, r->names[f], mine.get(), first, &in, piece.get()))
            r->failed = true;
    }
    all_summed->arrive_and_wait();
    if (r->failed)
        return;
    // Every thread finds the same first thread with sums, and adds the others'
    // into its band of them.
    Sum* to = nullptr;
    std::uint64_t from_byte, to_byte;
    band_range(*r, thread, &from_byte, &to_byte);
    for (own_sums<Sum>& o : r->own) {
        if (!o.sums)
            continue;
        if (!to)
            to = o.sums.get();
        else
            add_sums(to + from_byte, o.sums.get() + from_byte, std::size_t(to_byte - from_byte));
    }
    r->checksums[std::size_t(thread)] = to ? checksum_of(to, from_byte, to_byte) : 0;
}

template <typename Sum>
int average(const layout& frame, char** names, int name_count, long threads, bool streaming)
{
    run<Sum> r;
    r.frame = frame;
    r.names = names;
    r.name_count = name_count;
    r.bands = int(threads);
    std::barrier all_summed(threads);
    std::vector<std::thread> pool;
    if (streaming) {
        r.own = std::vector<own_sums<Sum>>(std::size_t(threads));
        r.checksums.assign(std::size_t(threads), 0);
        for (int k = 1; k < threads; k++)
            pool.emplace_back(stream_thread<Sum>, &r, k, &all_summed);
        stream_thread(&r, 0, &all_summed);
    } else {
        r.sums.assign(frame.row_bytes * frame.height, 0);
        r.locks = std::vector<band_lock>(std::size_t(threads));
        for (int k = 1; k < threads; k++)
            pool.emplace_back(run_thread<Sum>, &r, k);
        run_thread(&r, 0);
    }
    for (std::thread& t : pool)
        t.join();
    if (r.failed)
        return 1;

    std::uint64_t checksum = 0;
    if (streaming)
        for (std::uint64_t c : r.checksums)
            checksum += c;
    else
        checksum = checksum_of(r.sums.data(), 0, r.sums.size());
    std::printf("%llu\n", (unsigned long long)checksum);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool streaming = argc > 1 && std::strcmp(argv[1], "-s") == 0;
    if (streaming) {
        argc--;
        argv++;
    }
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_rle_floor [-s] THREADS FRAME...\n");
        return 2;
    }
    layout frame;
    if (!read_layout(argv[2], &frame))
        return 1;
    const int frames = argc - 2;
    return frames <= 257 ? average<std::uint16_t>(frame, argv + 2, frames, threads, streaming)
                         : average<std::uint32_t>(frame, argv + 2, frames, threads, streaming);
}
