/*
 * Expands run-length packets into stored pixels with a loop compiled for each pixel size, stopping
 * when the room is filled or a packet is not whole.
 */
#include "tga/tga_runs.h"

#include "tga/tga_run_copy.h"

namespace {

// The pixel size is a constant here, for the copies (tga_run_copy.h).
template <unsigned SIZE>
std::size_t expand(const byte* in, std::size_t in_size, byte* out, std::uint64_t room, std::uint64_t* written)
{
    std::size_t at = 0;
    std::uint64_t done = 0;
    while (done < room && at < in_size) {
        unsigned header = in[at];
        std::size_t n = (header & 0x7F) + 1u;
        // Cut before the length checks, so a last raw packet needs only the pixels that fit:
        // header 0x04 with 2 left needs 2, not 5.
        if (n > room - done)
            n = std::size_t(room - done);
        byte* to = out + done * SIZE;
        if (header & 0x80) {
            // Cannot wrap, as at < in_size; breaking here leaves at on the header, so the packet
            // counts as unused.
            if (in_size - at - 1 < SIZE)
                break;
            tga_repeatPixel<SIZE>(to, in + at + 1, n);
            at += 1 + SIZE;
        } else {
            std::size_t length = n * SIZE;
            if (in_size - at - 1 < length)
                break;
            tga_copyRaw(to, in + at + 1, length);
            at += 1 + length;
        }
        done += n;
    }
    *written = done;
    return at;
}

} // namespace

std::size_t tga_expandRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes,
                           byte* out, std::uint64_t room, std::uint64_t* written)
{
    switch (pixel_bytes) {
    case 1:
        return expand<1>(in, in_size, out, room, written);
    case 2:
        return expand<2>(in, in_size, out, room, written);
    case 3:
        return expand<3>(in, in_size, out, room, written);
    // Any size but 1 to 3 is expanded as 4.
    default:
        return expand<4>(in, in_size, out, room, written);
    }
}
