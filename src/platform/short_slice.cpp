#include "platform/short_slice.h"

#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)

// The kernel's struct sched_attr (its first, version-1 size), which the C
// library does not declare everywhere.
struct thread_attr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // for the normal policies: the slice, 0 for the default
    std::uint64_t deadline;
    std::uint64_t period;
};

static bool read_attr(thread_attr* attr)
{
    std::memset(attr, 0, sizeof *attr);
    return syscall(SYS_sched_getattr, 0, attr, unsigned(sizeof *attr), 0u) == 0;
}

bool slice_shorten()
{
    thread_attr attr;
    if (!read_attr(&attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH))
        return false;
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = SLICE_NANOSECONDS;
    return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}

unsigned long long slice_current()
{
    thread_attr attr;
    return read_attr(&attr) ? attr.runtime : 0;
}

#else

bool slice_shorten()
{
    return false;
}

unsigned long long slice_current()
{
    return 0;
}

#endif
