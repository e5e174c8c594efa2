#include "tga/tga_run_cursor.h"

#include "tga/tga_run_copy.h"

namespace {

// The pixel size is a constant here, for the copies (tga_run_copy.h).
template <unsigned SIZE>
std::uint64_t expand_from(const byte* in, std::size_t in_size, tga_runCursor* c, byte* out, std::uint64_t count)
{
    std::size_t at = c->at;
    std::size_t skip = c->skip;
    std::uint64_t done = 0;
    while (done < count && at < in_size) {
        const unsigned header = in[at];
        const std::size_t n = (header & 0x7F) + 1u;
        std::size_t take = n - skip;
        if (take > count - done)
            take = std::size_t(count - done);
        byte* to = out + done * SIZE;
        if (header & 0x80) {
            if (in_size - at - 1 < SIZE)
                break;
            tga_repeatPixel<SIZE>(to, in + at + 1, take);
        } else {
            const std::size_t length = take * SIZE;
            if (in_size - at - 1 < (skip + take) * SIZE)
                break;
            tga_copyRaw(to, in + at + 1 + skip * SIZE, length);
        }
        done += take;
        if (skip + take < n) {
            skip += take;
        } else {
            at += 1 + (header & 0x80 ? SIZE : n * SIZE);
            skip = 0;
        }
    }
    c->at = at;
    c->skip = unsigned(skip);
    return done;
}

} // namespace

bool tga_markRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes, std::uint64_t total,
                  const std::uint64_t* starts, int count, tga_runCursor* marks)
{
    std::size_t at = 0;
    std::uint64_t done = 0;
    int next = 0;
    while (done < total && at < in_size) {
        const unsigned header = in[at];
        std::uint64_t n = (header & 0x7F) + 1u;
        if (n > total - done)
            n = total - done;
        const std::size_t length = header & 0x80 ? pixel_bytes : std::size_t(n) * pixel_bytes;
        if (in_size - at - 1 < length)
            break;
        for (; next < count && starts[next] < done + n; next++)
            marks[next] = {at, unsigned(starts[next] - done)};
        at += 1 + (header & 0x80 ? pixel_bytes : ((header & 0x7F) + 1u) * pixel_bytes);
        done += n;
    }
    return done == total;
}

std::uint64_t tga_expandFrom(const byte* in, std::size_t in_size, unsigned pixel_bytes, tga_runCursor* at,
                             byte* out, std::uint64_t count)
{
    switch (pixel_bytes) {
    case 1:
        return expand_from<1>(in, in_size, at, out, count);
    case 2:
        return expand_from<2>(in, in_size, at, out, count);
    case 3:
        return expand_from<3>(in, in_size, at, out, count);
    default:
        return expand_from<4>(in, in_size, at, out, count);
    }
}
