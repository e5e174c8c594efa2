// How much memory the program can still allocate.
#pragma once

#include <cstdint>

// The bytes of memory available for allocation, in *bytes: the system's count
// of available memory, lowered by the process's address-space and data-size
// limits and by what its memory cgroup still allows, where they are set.
// Memory beyond a cgroup's limit is not refused when it is allocated; the
// process is killed when it touches it. Returns 1; or 0, with the errno value
// in *cause, when a file that tells one of these figures cannot be read for
// lack of resources (file descriptors, kernel memory): the figure would be
// too high then, a limit taken for none. Allocates nothing.
int memory_available(std::uint64_t* bytes, int* cause);

// memory_available's figure, or 0 when it cannot be had: for what is only
// shown.
std::uint64_t unalloced();

// The least that any memory cgroup of the process, or any cgroup above it,
// still allows (limit minus usage, not counting inactive page cache), read
// from `self_cgroup` (the format of /proc/self/cgroup) and the cgroup file
// systems under `mount` (cgroup v2 at `mount` or `mount`/unified, v1 at
// `mount`/memory), in *room: UINT64_MAX when nothing limits it. A file that
// does not exist or cannot be read counts as no limit, but one that cannot be
// opened or read for lack of resources makes it return 0 with the errno
// value in *cause; else it returns 1.
int cgroup_headroom(const char* self_cgroup, const char* mount, std::uint64_t* room, int* cause);
