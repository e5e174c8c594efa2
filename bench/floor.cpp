// bench_floor: the least work a band-parallel frame average can do, as the
// yardstick the benchmark holds quilmar against.
//
//   bench_floor [-w DIR | -m DIR | -g N DIR] THREADS FRAME...
//
// Each of THREADS threads owns one band of rows, [height*k/T, height*(k+1)/T),
// and for every frame in turn opens it, preads the band in 128 KiB pieces and
// adds each piece into its own sums at once: 16 bits wide for up to 257
// frames, which cannot carry, 32 bits for more. There is no barrier between
// frames: a thread goes on to its band of the next frame as soon as it is done
// with this one. A checksum of all sums goes to standard output so the work
// cannot be left out: the sum over every sum s[i] of s[i] x (2i + 1), modulo
// 2^64, where i counts the bytes of the pixel data as stored; a sum in the
// wrong place changes it.
//
// -m DIR writes the mean as quilmar writes its result, and as fast as that
// can be done: each thread, once its band is summed, rounds the band's mean
// (the byte nearest S / n, halves up, for the sum S of n frames) into its rows
// of the result, stored top row first, and writes them with pwrite into a
// hidden file that was created in DIR before the threads started, and starts
// their writeback (sync_file_range); the last thread to finish flushes that
// file to disk (fsync), renames it to DIR/bench_floor.tga and flushes DIR.
// Measured on 200 frames of 1920x1080, 15 threads: one write of the whole
// result by the last thread took as long as the pwrites of each band; the
// early writeback saved about 6 ms of the 47; a file laid out beforehand
// with fallocate saved nothing. The result's header is quilmar's:
// type 2, 24 bits, the frames' size, descriptor 32.
//
// -g N DIR is the floor of quilmar -group N: the frames, in the order given,
// form consecutive blocks of N (the last may be shorter), and each block's
// mean is written durably as DIR/0001.tga, DIR/0002.tga, ... Each thread sums
// its band of a block's frames, rounds the band's mean into its rows of one
// result buffer (its rows are its own, and free again once their pwrite has
// returned), pwrites them into the block's hidden file, made with its header
// before the threads started, starts their writeback and goes on to its band
// of the next block with no barrier. The main thread takes the blocks in
// order as their last band is written: fsync, rename, and one fsync of DIR
// for the renames done while the next block is not yet complete, so that no
// block is renamed before its bytes are on disk and none is left unflushed
// at the end. Nothing is printed per block; the output count goes to
// standard output.
//
// -w DIR is the earlier, slower write: after all threads are joined, one
// thread builds the file from the low bytes of the sums (not the mean, in
// stored row order) and writes it the same durable way. Kept so that tables
// can be compared with earlier measurements.
//
// DIR should not hold the frames, or quilmar would average bench_floor.tga
// with them.
//
// The frames are taken to be uncompressed 24-bit TGA of one size whose header,
// identification field and colour map are as long as the first frame's; the
// first frame's header gives the layout and the row order. A frame that cannot
// be opened or is short ends the program with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t piece_bytes = 128 * 1024;

struct layout {
    std::uint64_t pixels_at;  // offset of the first pixel byte
    std::uint64_t row_bytes;
    unsigned width, height;
    bool top_first;
    unsigned char header[18];
};

// The durable mean of -m, shared by the band threads. Each thread writes only
// its own rows of `out`; `finished` orders the last thread's flush after
// every pwrite.
struct mean_output {
    std::string dir, temporary, name;
    int fd = -1;
    std::uint32_t frames = 0;
    std::uint32_t magic = 0;  // ceil(2^32 / (2 frames)); 0: divide instead
    std::vector<unsigned char> out;
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
};

// The durable block means of -g. Each band thread writes only its own rows
// of `out`; finished[b] orders the main thread's flush of block b after every
// band's pwrite into it.
struct group_output {
    std::string dir;
    int group = 0;
    std::size_t blocks = 0;
    std::vector<int> fds;                  // block b's hidden file, header written
    std::vector<std::string> temporaries, names;
    std::vector<std::uint32_t> magic;      // block b's, as mean_output's
    std::vector<unsigned char> out;
    std::unique_ptr<std::atomic<int>[]> finished;  // per block: bands done with it
};

template <typename Sum>
struct band_work {
    const layout* frame;
    char** names;
    int name_count;
    unsigned y0, y1;
    mean_output* mean;    // null without -m
    group_output* group;  // null without -g
    int bands;
    std::uint64_t checksum;
    std::vector<Sum> sums;
};

std::atomic<bool> failed{false};

// Reads the layout from the header of `name`; false (after a message) when it
// is not an uncompressed 24-bit TGA header.
bool read_layout(const char* name, layout* out)
{
    unsigned char h[18];
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, h, sizeof h, 0) != ssize_t(sizeof h)) {
        std::fprintf(stderr, "bench_floor: cannot read the header of %s\n", name);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    std::memcpy(out->header, h, sizeof h);
    if (h[2] != 2 || h[16] != 24) {
        std::fprintf(stderr, "bench_floor: %s is not an uncompressed 24-bit TGA\n", name);
        return false;
    }
    unsigned map_entries = h[5] | h[6] << 8, map_bits = h[7];
    std::uint64_t map_bytes = h[1] ? std::uint64_t(map_entries) * ((map_bits + 7) / 8) : 0;
    out->pixels_at = 18 + h[0] + map_bytes;
    out->width = h[12] | h[13] << 8;
    out->row_bytes = 3 * std::uint64_t(out->width);
    out->height = h[14] | h[15] << 8;
    out->top_first = (h[17] & 32) != 0;
    return true;
}

bool write_all(int fd, const unsigned char* bytes, std::size_t size, std::uint64_t at)
{
    for (std::size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, bytes + done, size - done, off_t(at + done));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Flushes the file `fd` to disk, closes it and renames `temporary` to `name`;
// false (with errno) at the first step that fails.
bool flush_and_rename(int fd, const std::string& temporary, const std::string& name)
{
    bool ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && std::rename(temporary.c_str(), name.c_str()) == 0;
}

bool flush_directory(const std::string& dir)
{
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = d >= 0 && fsync(d) == 0;
    if (d >= 0)
        close(d);
    return ok;
}

// flush_and_rename, then flushes `dir`.
bool make_durable(int fd, const std::string& temporary, const std::string& name, const std::string& dir)
{
    return flush_and_rename(fd, temporary, name) && flush_directory(dir);
}

// The multiplier that turns 2S + n into the rounded mean of n frames' sum S
// by a multiply and a shift, ceil(2^32 / 2n), where it gives the quotient for
// every sum the frames can reach; 0 where it does not, to divide instead.
std::uint32_t mean_magic(std::uint32_t frames)
{
    const std::uint64_t d = 2 * std::uint64_t(frames);
    const std::uint64_t magic = ((std::uint64_t(1) << 32) + d - 1) / d;
    bool exact = magic < (std::uint64_t(1) << 32) && 2 * 255 * std::uint64_t(frames) + frames < (std::uint64_t(1) << 32);
    for (std::uint64_t s = 0; exact && s <= 255 * std::uint64_t(frames); s++)
        exact = ((2 * s + frames) * magic) >> 32 == (2 * s + frames) / d;
    return exact ? std::uint32_t(magic) : 0;
}

// Rounds the mean of n frames (halves up) of the band's sums into its rows
// of `image`, a result laid out as quilmar writes it: an 18-byte header, then
// the rows top row first.
template <typename Sum>
void round_band(const band_work<Sum>& work, std::uint32_t n, std::uint32_t magic, unsigned char* image)
{
    const layout& f = *work.frame;
    for (unsigned y = work.y0; y < work.y1; y++) {
        unsigned top_row = f.top_first ? y : f.height - 1 - y;
        unsigned char* to = image + 18 + std::uint64_t(top_row) * f.row_bytes;
        const Sum* s = work.sums.data() + std::uint64_t(y - work.y0) * f.row_bytes;
        if (magic) {
            for (std::uint64_t i = 0; i < f.row_bytes; i++)
                to[i] = static_cast<unsigned char>((std::uint64_t(2u * s[i] + n) * magic) >> 32);
        } else {
            for (std::uint64_t i = 0; i < f.row_bytes; i++)
                to[i] = static_cast<unsigned char>((2 * std::uint64_t(s[i]) + n) / (2 * std::uint64_t(n)));
        }
    }
}

// Writes the band's rows of `image` into `fd` at their place and starts
// their writeback; false when the write fails.
template <typename Sum>
bool write_band(const band_work<Sum>& work, int fd, const unsigned char* image)
{
    const layout& f = *work.frame;
    // Stored rows [y0, y1) are one run of rows of the result either way.
    unsigned first = f.top_first ? work.y0 : f.height - work.y1;
    std::uint64_t at = 18 + std::uint64_t(first) * f.row_bytes;
    const std::uint64_t size = std::uint64_t(work.y1 - work.y0) * f.row_bytes;
    if (!write_all(fd, image + at, std::size_t(size), at))
        return false;
    // Starts the band's way to the disk while other bands are still summed,
    // so that the fsync has less left to wait for.
    if (size)
        sync_file_range(fd, off_t(at), off_t(size), SYNC_FILE_RANGE_WRITE);
    return true;
}

// Rounds the band's mean into its rows of the result and writes them; the
// last band to get here makes the result durable.
template <typename Sum>
void write_band_mean(band_work<Sum>* work)
{
    mean_output& m = *work->mean;
    round_band(*work, m.frames, m.magic, m.out.data());
    if (!write_band(*work, m.fd, m.out.data()))
        m.failed = true;
    if (m.finished.fetch_add(1, std::memory_order_acq_rel) + 1 != work->bands)
        return;
    if (m.failed || !make_durable(m.fd, m.temporary, m.name, m.dir)) {
        std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", m.name.c_str(), std::strerror(errno));
        failed = true;
    }
}

// Adds the band of frames [from, to) into the band's sums, reading through
// `piece`; false (after a message, with `failed` set) when a frame cannot be
// opened or is short.
template <typename Sum>
bool add_frames(band_work<Sum>* work, int from, int to, std::vector<unsigned char>& piece)
{
    const std::uint64_t band_bytes = std::uint64_t(work->y1 - work->y0) * work->frame->row_bytes;
    const std::uint64_t band_at = work->frame->pixels_at + std::uint64_t(work->y0) * work->frame->row_bytes;
    for (int f = from; f < to && band_bytes && !failed; f++) {
        int fd = open(work->names[f], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "bench_floor: cannot open %s: %s\n", work->names[f], std::strerror(errno));
            failed = true;
            break;
        }
        for (std::uint64_t done = 0; done < band_bytes;) {
            std::size_t want = std::size_t(std::min<std::uint64_t>(piece_bytes, band_bytes - done));
            ssize_t got = pread(fd, piece.data(), want, off_t(band_at + done));
            if (got <= 0) {
                std::fprintf(stderr, "bench_floor: %s is short\n", work->names[f]);
                failed = true;
                break;
            }
            Sum* s = work->sums.data() + done;
            const unsigned char* p = piece.data();
            for (ssize_t i = 0; i < got; i++)
                s[i] = Sum(s[i] + p[i]);
            done += std::uint64_t(got);
        }
        close(fd);
    }
    return !failed;
}

// Sums, rounds and writes the band of every block of -g in turn; runs on its
// own thread. Every block is counted finished, written or not, so that the
// main thread never waits for a band that gave up.
template <typename Sum>
void run_group_band(band_work<Sum>* work)
{
    group_output& g = *work->group;
    const std::uint64_t band_bytes = std::uint64_t(work->y1 - work->y0) * work->frame->row_bytes;
    std::vector<unsigned char> piece(piece_bytes);
    for (std::size_t b = 0; b < g.blocks; b++) {
        const int first = int(b) * g.group, end = std::min(first + g.group, work->name_count);
        work->sums.assign(band_bytes, 0);
        if (add_frames(work, first, end, piece)) {
            round_band(*work, std::uint32_t(end - first), g.magic[b], g.out.data());
            if (!write_band(*work, g.fds[b], g.out.data())) {
                std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", g.names[b].c_str(), std::strerror(errno));
                failed = true;
            }
        }
        g.finished[b].fetch_add(1, std::memory_order_release);
        g.finished[b].notify_all();
    }
}

// Adds the band of every frame into the band's sums; runs on its own thread.
template <typename Sum>
void run_band(band_work<Sum>* work)
{
    if (work->group) {
        run_group_band(work);
        return;
    }
    const std::uint64_t band_bytes = std::uint64_t(work->y1 - work->y0) * work->frame->row_bytes;
    const std::uint64_t band_at = work->frame->pixels_at + std::uint64_t(work->y0) * work->frame->row_bytes;
    std::vector<Sum>& sums = work->sums;
    sums.assign(band_bytes, 0);
    std::vector<unsigned char> piece(piece_bytes);
    add_frames(work, 0, work->name_count, piece);
    if (work->mean && !failed)
        write_band_mean(work);
    std::uint64_t checksum = 0, weight = 2 * (band_at - work->frame->pixels_at) + 1;
    for (Sum s : sums) {
        checksum += s * weight;
        weight += 2;
    }
    work->checksum = checksum;
}

// Writes the low bytes of the bands' sums after an 18-byte header of the
// frames' size, durably, as DIR/bench_floor.tga. False after a message.
template <typename Sum>
bool write_result(const std::string& dir_name, const layout& frame, const std::vector<band_work<Sum>>& bands)
{
    std::vector<unsigned char> out(frame.header, frame.header + 18);
    out.reserve(18 + frame.row_bytes * frame.height);
    out[0] = 0;
    out[1] = 0;
    out[2] = 2;
    std::memset(&out[3], 0, 5);
    out[17] = 0;
    for (const band_work<Sum>& b : bands)
        for (Sum s : b.sums)
            out.push_back(static_cast<unsigned char>(s));
    const std::string temporary = dir_name + "/.bench_floor.tmp", name = dir_name + "/bench_floor.tga";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, out.data(), out.size(), 0);
    if (fd >= 0)
        ok = make_durable(fd, temporary, name, dir_name) && ok;
    if (!ok)
        std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
    return ok;
}

// Lays out the header of a result in `out`, 18 bytes then room for the
// pixels, left uninitialised: every byte is a band's to write.
void lay_out_result(const layout& frame, std::vector<unsigned char>* out)
{
    out->reserve(18 + frame.row_bytes * frame.height);
    out->resize(18 + frame.row_bytes * frame.height);
    unsigned char* h = out->data();
    std::memset(h, 0, 18);
    h[2] = 2;
    h[7] = 24;
    h[12] = frame.header[12];
    h[13] = frame.header[13];
    h[14] = frame.header[14];
    h[15] = frame.header[15];
    h[16] = 24;
    h[17] = 32;
}

// Creates the hidden file `temporary` and writes the header of `out` into
// it; the descriptor, or -1 after a message.
int start_file(const std::string& temporary, const std::vector<unsigned char>& out)
{
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, out.data(), 18, 0)) {
        std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Opens the hidden file of -m and lays out the result's header; false after a
// message.
bool start_mean(mean_output* m, const layout& frame, int frames)
{
    m->temporary = m->dir + "/.bench_floor.mean";
    m->name = m->dir + "/bench_floor.tga";
    m->frames = std::uint32_t(frames);
    lay_out_result(frame, &m->out);
    m->fd = start_file(m->temporary, m->out);
    m->magic = mean_magic(m->frames);
    return m->fd >= 0;
}

// Opens the hidden file of every block of -g, named for the output it becomes
// (DIR/0001.tga, ...); false after a message.
bool start_group(group_output* g, const layout& frame, int frames)
{
    g->blocks = std::size_t((frames + g->group - 1) / g->group);
    g->finished = std::make_unique<std::atomic<int>[]>(g->blocks);
    lay_out_result(frame, &g->out);
    const std::uint32_t full = mean_magic(std::uint32_t(g->group));
    for (std::size_t b = 0; b < g->blocks; b++) {
        char number[32];
        std::snprintf(number, sizeof number, "%04zu", b + 1);
        g->names.push_back(g->dir + "/" + number + ".tga");
        g->temporaries.push_back(g->dir + "/." + number + ".tga.tmp");
        const int in_block = std::min(g->group, frames - int(b) * g->group);
        g->magic.push_back(in_block == g->group ? full : mean_magic(std::uint32_t(in_block)));
        g->fds.push_back(start_file(g->temporaries.back(), g->out));
        if (g->fds.back() < 0)
            return false;
    }
    return true;
}

// The main thread's part of -g: takes the blocks in order as their bands
// finish, flushes and renames each, and flushes the directory whenever the
// next block is not complete yet, or after the last. 0, or 1 after a message.
int finish_group(group_output& g, int bands)
{
    for (std::size_t b = 0; b < g.blocks; b++) {
        for (int v; (v = g.finished[b].load(std::memory_order_acquire)) != bands;)
            g.finished[b].wait(v, std::memory_order_acquire);
        if (failed)
            return 1;
        bool ok = flush_and_rename(g.fds[b], g.temporaries[b], g.names[b]);
        if (ok && (b + 1 == g.blocks || g.finished[b + 1].load(std::memory_order_acquire) != bands))
            ok = flush_directory(g.dir);
        if (!ok) {
            std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", g.names[b].c_str(), std::strerror(errno));
            failed = true;
            return 1;
        }
    }
    std::printf("%zu outputs\n", g.blocks);
    return 0;
}

template <typename Sum>
int run(const layout& frame, char** names, int name_count, long threads, const std::string& write_dir,
        mean_output* mean, group_output* group)
{
    std::vector<band_work<Sum>> bands(static_cast<std::size_t>(threads));
    for (long k = 0; k < threads; k++) {
        bands[std::size_t(k)] = band_work<Sum>{
            &frame, names, name_count,
            unsigned(std::uint64_t(frame.height) * std::uint64_t(k) / std::uint64_t(threads)),
            unsigned(std::uint64_t(frame.height) * std::uint64_t(k + 1) / std::uint64_t(threads)),
            mean, group, int(threads), 0, {}};
    }
    std::vector<std::thread> pool;
    if (group) {
        // The main thread flushes and renames while every band goes on.
        for (long k = 0; k < threads; k++)
            pool.emplace_back(run_band<Sum>, &bands[std::size_t(k)]);
        const int status = finish_group(*group, int(threads));
        for (std::thread& t : pool)
            t.join();
        return status;
    }
    for (long k = 1; k < threads; k++)
        pool.emplace_back(run_band<Sum>, &bands[std::size_t(k)]);
    run_band(&bands[0]);
    for (std::thread& t : pool)
        t.join();
    if (failed || (!write_dir.empty() && !write_result(write_dir, frame, bands)))
        return 1;

    std::uint64_t checksum = 0;
    for (const band_work<Sum>& b : bands)
        checksum += b.checksum;
    std::printf("%llu\n", (unsigned long long)checksum);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string write_dir;
    mean_output mean;
    group_output group;
    bool with_mean = false;
    if (argc > 3 && std::string(argv[1]) == "-g") {
        char* end;
        const long n = std::strtol(argv[2], &end, 10);
        if (*end || n < 1 || n > 100000) {
            std::fprintf(stderr, "bench_floor: -g N: N is a whole number from 1 to 100000\n");
            return 2;
        }
        group.group = int(n);
        group.dir = argv[3];
        argc -= 3;
        argv += 3;
    } else if (argc > 2 && (std::string(argv[1]) == "-w" || std::string(argv[1]) == "-m")) {
        with_mean = argv[1][1] == 'm';
        (with_mean ? mean.dir : write_dir) = argv[2];
        argc -= 2;
        argv += 2;
    }
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_floor [-w DIR | -m DIR | -g N DIR] THREADS FRAME...\n");
        return 2;
    }
    layout frame;
    if (!read_layout(argv[2], &frame))
        return 1;
    const int frames = argc - 2;
    if (with_mean && !start_mean(&mean, frame, frames))
        return 1;
    mean_output* m = with_mean ? &mean : nullptr;
    group_output* g = group.group ? &group : nullptr;
    if (g && !start_group(g, frame, frames))
        return 1;
    // A sum holds at most one block's frames under -g.
    const int summed = g ? std::min(g->group, frames) : frames;
    return summed <= 257 ? run<std::uint16_t>(frame, argv + 2, frames, threads, write_dir, m, g)
                         : run<std::uint32_t>(frame, argv + 2, frames, threads, write_dir, m, g);
}
