#include "tga/tga_runs.h"

#include <cstring>

// A repeated pixel is written by copying the ones already written, doubling
// each time, so that long runs cost a few copies, not a store per byte.
static void repeat_pixel(const byte* pixel, unsigned pixel_bytes, byte* out, std::size_t n)
{
    std::memcpy(out, pixel, pixel_bytes);
    std::size_t done = 1;
    while (done < n) {
        std::size_t take = done < n - done ? done : n - done;
        std::memcpy(out + done * pixel_bytes, out, take * pixel_bytes);
        done += take;
    }
}

std::size_t tga_expandRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes,
                           byte* out, std::uint64_t room, std::uint64_t* written)
{
    std::size_t at = 0;
    std::uint64_t done = 0;
    while (done < room && at < in_size) {
        unsigned header = in[at];
        std::uint64_t n = (header & 0x7F) + 1u;
        if (n > room - done)
            n = room - done;
        byte* to = out + done * pixel_bytes;
        if (header & 0x80) {
            if (in_size - at - 1 < pixel_bytes)
                break;
            repeat_pixel(in + at + 1, pixel_bytes, to, std::size_t(n));
            at += 1 + pixel_bytes;
        } else {
            std::size_t length = std::size_t(n) * pixel_bytes;
            if (in_size - at - 1 < length)
                break;
            std::memcpy(to, in + at + 1, length);
            at += 1 + length;
        }
        done += n;
    }
    *written = done;
    return at;
}
