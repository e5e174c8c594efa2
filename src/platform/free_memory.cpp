#include "platform/free_memory.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

static std::uint64_t system_available()
{
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                std::fclose(f);
                return std::uint64_t(kib) * 1024;
            }
        }
        std::fclose(f);
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

static std::uint64_t lowered_by(std::uint64_t bytes, int resource)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bytes)
        return limit.rlim_cur;
    return bytes;
}

std::uint64_t unalloced()
{
    return lowered_by(lowered_by(system_available(), RLIMIT_AS), RLIMIT_DATA);
}
