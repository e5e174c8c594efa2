#include "frames/frame_prefetch.h"

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "platform/open_regular.h"

void prefetch_start(frame_prefetch* p, const frame_list& names)
{
    p->names = &names;
    p->passed.store(0, std::memory_order_relaxed);
    p->allowed.store(0, std::memory_order_relaxed);
    p->next.store(0, std::memory_order_relaxed);
    p->asking.store(0, std::memory_order_relaxed);
    p->stopped.store(false, std::memory_order_relaxed);
}

void prefetch_after(frame_prefetch* p, std::size_t from, std::uint64_t frame_bytes)
{
    const std::uint64_t most = PREFETCH_FRAMES_MAX;
    std::uint64_t n = frame_bytes == 0 ? most : std::uint64_t(PREFETCH_BYTES) / frame_bytes;
    n = n < 1 ? 1 : n > most ? most : n;
    const std::size_t count = p->names->size();
    const std::size_t end = from + n < count ? from + std::size_t(n) : count;
    p->passed.store(from, std::memory_order_relaxed);
    if (end > p->allowed.load(std::memory_order_relaxed))
        p->allowed.store(end, std::memory_order_release);
}

bool prefetch_asked(const frame_prefetch* p, std::size_t i)
{
    return i < p->allowed.load(std::memory_order_relaxed);
}

// The asker counts itself before it looks at `stopped`, and prefetch_stop
// sets it before it looks at the count: one of them sees the other.
static bool ask_next(frame_prefetch* p)
{
    for (;;) {
        std::size_t i = p->next.load(std::memory_order_relaxed);
        if (i >= p->allowed.load(std::memory_order_acquire))
            return false;
        if (!p->next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed))
            continue;
        // A frame checked already is being read.
        if (i < p->passed.load(std::memory_order_relaxed))
            continue;
        // Only regular files: a device or a pipe named like a frame must not
        // be read on a hint.
        std::uint64_t size;
        int fd = open_regular((*p->names)[i], &size);
        if (fd < 0)
            return true;
        posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        close(fd);
        return true;
    }
}

bool prefetch_one(frame_prefetch* p)
{
    p->asking.fetch_add(1, std::memory_order_seq_cst);
    const bool asked = !p->stopped.load(std::memory_order_seq_cst) && ask_next(p);
    p->asking.fetch_sub(1, std::memory_order_release);
    return asked;
}

bool prefetch_stop(frame_prefetch* p)
{
    const bool was_asking = !p->stopped.exchange(true, std::memory_order_seq_cst)
        && p->allowed.load(std::memory_order_relaxed) > 0;
    while (p->asking.load(std::memory_order_acquire) > 0)
        std::this_thread::yield();
    return was_asking;
}

bool prefetch_oneFor(void* prefetch)
{
    return prefetch_one(static_cast<frame_prefetch*>(prefetch));
}
