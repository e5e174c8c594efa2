/*
 * Turns byte ranges into page-aligned madvise calls, rounding inward for advice and outward for
 * populating.
 */
#include "platform/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

void prefer_large_pages(void* start, std::uint64_t bytes)
{
#ifdef MADV_HUGEPAGE
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || bytes == 0)
        return;
    std::uintptr_t mask = std::uintptr_t(page) - 1;
    // With 4096-byte pages, start 5000 and 10000 bytes give 8192 to 12288.
    std::uintptr_t first = (std::uintptr_t(start) + mask) & ~mask;
    std::uintptr_t end = (std::uintptr_t(start) + bytes) & ~mask;
    // Without a whole page inside, the unsigned difference could wrap.
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

int populate_for_writing(void* start, std::uint64_t bytes)
{
#ifdef __linux__
    // MADV_POPULATE_WRITE, Linux 5.14 on; older C libraries lack the name.
    const int populate_write = 23;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return 0;
    if (bytes == 0)
        return 1;
    std::uintptr_t mask = std::uintptr_t(page) - 1;
    std::uintptr_t first = std::uintptr_t(start) & ~mask;
    // The same range widens to 4096 to 16384, covering partly used pages.
    std::uintptr_t end = (std::uintptr_t(start) + bytes + mask) & ~mask;
    // A kernel without this advice fails the call, giving 0.
    return madvise(reinterpret_cast<void*>(first), end - first, populate_write) == 0;
#else
    (void)start;
    (void)bytes;
    return 0;
#endif
}
