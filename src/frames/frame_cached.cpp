/*
 * Adds up cached and expected pages over four windows and compares the totals; one failed
 * cachestat call discards both sums and leaves the answer to the one-byte read.
 */
#include "frames/frame_cached.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// cachestat(2), Linux 6.5 on; the C library may not declare it yet.
struct cache_range {
    std::uint64_t offset, length;
};
struct cache_counts {
    std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
enum { CACHESTAT_CALL = 451 };

} // namespace

bool frame_cached(int fd, const tga_layout& l)
{
    const std::uint64_t start = l.pixel_offset, length = l.pixel_bytes;
    if (length == 0)
        return true;
#if defined(__linux__)
    enum { WINDOWS = 4, WINDOW_BYTES = 64 * 1024 };
    long page = sysconf(_SC_PAGESIZE);
    std::uint64_t cached = 0, asked = 0;
    bool counted = page > 0;
    for (int w = 0; w < WINDOWS && counted; w++) {
        // Windows start at 1/8, 3/8, 5/8 and 7/8 of the block: 1, 3, 5 and 7 MiB into 8 MiB.
        std::uint64_t at = start + length * std::uint64_t(2 * w + 1) / (2 * WINDOWS);
        std::uint64_t end = at + WINDOW_BYTES < start + length ? at + WINDOW_BYTES : start + length;
        cache_range range = {at, end - at};
        cache_counts counts = {};
        counted = syscall(CACHESTAT_CALL, fd, &range, &counts, 0) == 0;
        cached += counts.cached;
        // Counts partly covered pages too: 65536 bytes starting 100 bytes into a 4096-byte page
        // touch 17.
        asked += (at % std::uint64_t(page) + (end - at) + std::uint64_t(page) - 1) / std::uint64_t(page);
    }
    if (counted)
        return 2 * cached >= asked;
#endif
#ifdef RWF_NOWAIT
    byte probe;
    iovec v = {&probe, 1};
    // A read at end of file returns 0 and leaves errno alone, so an old EAGAIN must go.
    errno = 0;
    ssize_t n = preadv2(fd, &v, 1, off_t(start), RWF_NOWAIT);
    return n == 1 || errno != EAGAIN;
#else
    return true;
#endif
}

