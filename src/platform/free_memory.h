// How much memory the program can still allocate.
#pragma once

#include <cstdint>

// The bytes of memory available for allocation: the system's count of
// available memory, lowered by the process's address-space and data-size
// limits and by what its memory cgroup still allows, where they are set.
// Memory beyond a cgroup's limit is not refused when it is allocated; the
// process is killed when it touches it.
std::uint64_t unalloced();

// The least that any memory cgroup of the process, or any cgroup above it,
// still allows (limit minus usage, not counting inactive page cache), read from `self_cgroup` (the format of
// /proc/self/cgroup) and the cgroup file systems under `mount` (cgroup v2 at
// `mount` or `mount`/unified, v1 at `mount`/memory). UINT64_MAX when nothing
// limits it.
std::uint64_t cgroup_headroom(const char* self_cgroup, const char* mount);
