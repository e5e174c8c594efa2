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

namespace {

// How far a walk through the packets has come: the packet at `at`, the
// pixels before it, the starts marked.
struct run_walk {
    std::uint64_t at;
    std::uint64_t done;
    int next;
};

// Walks the packets in `in` (`in_size` bytes, byte `base` of the packets on)
// from w->at on, until the last pixel or a packet not whole in them.
void walk_runs(const byte* in, std::size_t in_size, std::uint64_t base, unsigned pixel_bytes, std::uint64_t total,
               const std::uint64_t* starts, int count, tga_runCursor* marks, run_walk* w)
{
    std::size_t at = std::size_t(w->at - base);
    std::uint64_t done = w->done;
    int next = w->next;
    while (done < total && at < in_size) {
        const unsigned header = in[at];
        std::uint64_t n = (header & 0x7F) + 1u;
        if (n > total - done)
            n = total - done;
        const std::size_t length = header & 0x80 ? pixel_bytes : std::size_t(n) * pixel_bytes;
        if (in_size - at - 1 < length)
            break;
        for (; next < count && starts[next] < done + n; next++)
            marks[next] = {std::size_t(base + at), unsigned(starts[next] - done)};
        at += 1 + (header & 0x80 ? pixel_bytes : ((header & 0x7F) + 1u) * pixel_bytes);
        done += n;
    }
    *w = {base + at, done, next};
}

// Fills the window from byte `at` of the packets on; returns whether it got
// any byte.
bool refill(tga_runStream* s, std::uint64_t at)
{
    s->start = at;
    s->size = std::size_t(s->source->read(s->source->user, s->window, s->room, s->offset + at));
    return s->size > 0;
}

} // namespace

bool tga_markRuns(const byte* in, std::size_t in_size, unsigned pixel_bytes, std::uint64_t total,
                  const std::uint64_t* starts, int count, tga_runCursor* marks)
{
    run_walk w = {0, 0, 0};
    walk_runs(in, in_size, 0, pixel_bytes, total, starts, count, marks, &w);
    return w.done == total;
}

tga_runStream tga_streamOf(const byte* in, std::size_t size)
{
    return {nullptr, 0, const_cast<byte*>(in), size, size, 0};
}

tga_runStream tga_streamFrom(const tga_source* source, std::uint64_t offset, byte* window, std::size_t room)
{
    return {source, offset, window, room, 0, 0};
}

bool tga_markStream(tga_runStream* s, unsigned pixel_bytes, std::uint64_t total, const std::uint64_t* starts,
                    int count, tga_runCursor* marks)
{
    run_walk w = {0, 0, 0};
    if (s->source && !refill(s, 0))
        return total == 0;
    for (;;) {
        walk_runs(s->window, s->size, s->start, pixel_bytes, total, starts, count, marks, &w);
        if (w.done == total)
            return true;
        // The packet at w.at is not whole in the window: with the window
        // refilled from it on, it is whole unless the packets end.
        if (!s->source || w.at == s->start || !refill(s, w.at))
            return false;
    }
}

std::uint64_t tga_expandStream(tga_runStream* s, unsigned pixel_bytes, tga_runCursor* at, byte* out,
                               std::uint64_t count)
{
    std::uint64_t done = 0;
    bool fresh = false;
    for (;;) {
        if (s->source && (at->at < s->start || at->at >= s->start + s->size)) {
            if (!refill(s, at->at))
                return done;
            fresh = true;
        }
        tga_runCursor local = {std::size_t(at->at - s->start), at->skip};
        const std::uint64_t got
            = tga_expandFrom(s->window, s->size, pixel_bytes, &local, out + done * pixel_bytes, count - done);
        at->at = std::size_t(s->start + local.at);
        at->skip = local.skip;
        done += got;
        if (done == count || !s->source || (got == 0 && fresh))
            return done;
        // The packet at the cursor is cut by the window's end.
        if (!refill(s, at->at))
            return done;
        fresh = true;
    }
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
