// bench_floor: the least work a band-parallel frame average can do, as the
// yardstick the benchmark holds quilmar against.
//
//   bench_floor [-w DIR] THREADS FRAME...
//
// Each of THREADS threads owns one band of rows, [height*k/T, height*(k+1)/T),
// and for every frame in turn opens it, preads the band in 128 KiB pieces and
// adds each piece into its own 16-bit sums at once (wrapping: the sums are not
// a result). There is no barrier between frames: a thread goes on to its band
// of the next frame as soon as it is done with this one. The sum of all sums
// goes to standard output so the work cannot be left out. With -w the low
// bytes of the sums are then also written as a TGA of the frames' size the way
// quilmar writes its result: to a new file in DIR, flushed to disk, renamed to
// DIR/bench_floor.tga, and DIR flushed. DIR should not hold the frames, or
// quilmar would average bench_floor.tga with them.
//
// The frames are taken to be uncompressed 24-bit TGA of one size whose header,
// identification field and colour map are as long as the first frame's; the
// first frame's header gives the layout. A frame that cannot be opened or is
// short ends the program with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t piece_bytes = 128 * 1024;

struct layout {
    std::uint64_t pixels_at;  // offset of the first pixel byte
    std::uint64_t row_bytes;
    unsigned height;
    unsigned char header[18];
};

struct band_work {
    const layout* frame;
    char** names;
    int name_count;
    unsigned y0, y1;
    std::uint64_t checksum;
    std::vector<std::uint16_t> sums;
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
    out->row_bytes = 3 * std::uint64_t(h[12] | h[13] << 8);
    out->height = h[14] | h[15] << 8;
    return true;
}

// Adds the band of every frame into the band's sums; runs on its own thread.
void run_band(band_work* work)
{
    std::uint64_t band_bytes = std::uint64_t(work->y1 - work->y0) * work->frame->row_bytes;
    std::uint64_t band_at = work->frame->pixels_at + std::uint64_t(work->y0) * work->frame->row_bytes;
    std::vector<std::uint16_t>& sums = work->sums;
    sums.assign(band_bytes, 0);
    std::vector<unsigned char> piece(piece_bytes);
    for (int f = 0; f < work->name_count && band_bytes && !failed; f++) {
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
            std::uint16_t* s = sums.data() + done;
            const unsigned char* p = piece.data();
            for (ssize_t i = 0; i < got; i++)
                s[i] = std::uint16_t(s[i] + p[i]);
            done += std::uint64_t(got);
        }
        close(fd);
    }
    std::uint64_t checksum = 0;
    for (std::uint16_t s : sums)
        checksum += s;
    work->checksum = checksum;
}

}  // namespace

// Writes the low bytes of the bands' sums after an 18-byte header of the
// frames' size, durably, as DIR/bench_floor.tga. False after a message.
bool write_result(const std::string& dir_name, const layout& frame, const std::vector<band_work>& bands)
{
    std::vector<unsigned char> out(frame.header, frame.header + 18);
    out.reserve(18 + frame.row_bytes * frame.height);
    out[0] = 0;
    out[1] = 0;
    out[2] = 2;
    std::memset(&out[3], 0, 5);
    out[17] = 0;
    for (const band_work& b : bands)
        for (std::uint16_t s : b.sums)
            out.push_back(static_cast<unsigned char>(s));
    const std::string temporary = dir_name + "/.bench_floor.tmp", name = dir_name + "/bench_floor.tga";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        ok = n > 0;
        done += ok ? std::size_t(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), name.c_str()) == 0;
    int dir = ok ? open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = ok && dir >= 0 && fsync(dir) == 0;
    if (dir >= 0)
        close(dir);
    if (!ok)
        std::fprintf(stderr, "bench_floor: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
    return ok;
}

int main(int argc, char** argv)
{
    std::string write_dir;
    if (argc > 2 && std::string(argv[1]) == "-w") {
        write_dir = argv[2];
        argc -= 2;
        argv += 2;
    }
    char* end;
    long threads = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: bench_floor [-w DIR] THREADS FRAME...\n");
        return 2;
    }
    layout frame;
    if (!read_layout(argv[2], &frame))
        return 1;

    std::vector<band_work> bands(static_cast<std::size_t>(threads));
    for (long k = 0; k < threads; k++) {
        bands[std::size_t(k)] = band_work{&frame, argv + 2, argc - 2,
                                          unsigned(std::uint64_t(frame.height) * std::uint64_t(k) / std::uint64_t(threads)),
                                          unsigned(std::uint64_t(frame.height) * std::uint64_t(k + 1) / std::uint64_t(threads)),
                                          0, {}};
    }
    std::vector<std::thread> pool;
    for (long k = 1; k < threads; k++)
        pool.emplace_back(run_band, &bands[std::size_t(k)]);
    run_band(&bands[0]);
    for (std::thread& t : pool)
        t.join();
    if (failed || (!write_dir.empty() && !write_result(write_dir, frame, bands)))
        return 1;

    std::uint64_t checksum = 0;
    for (const band_work& b : bands)
        checksum += b.checksum;
    std::printf("%llu\n", (unsigned long long)checksum);
    return 0;
}
