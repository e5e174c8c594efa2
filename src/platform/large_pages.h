// Large pages for the big buffers that the frame run sweeps over and over.
#pragma once

#include <cstdint>

// Advises the system to back the whole pages within [start, start + bytes)
// with large pages where it can: far fewer page faults and TLB misses. Only
// advice; memory not yet touched stays untouched, and where the system has no
// such advice nothing happens.
void prefer_large_pages(void* start, std::uint64_t bytes);

// Faults the pages that hold [start, start + bytes) in as writable, as a first
// write would, without changing any contents. Returns 0 where the system
// cannot; the caller then writes them itself.
int populate_for_writing(void* start, std::uint64_t bytes);
