// Large pages for the big buffers that the frame run sweeps over and over.
#pragma once

#include <cstdint>

// Advises the system to back the whole pages within [start, start + bytes)
// with large pages where it can: far fewer page faults and TLB misses. Only
// advice; memory not yet touched stays untouched, and where the system has no
// such advice nothing happens.
void prefer_large_pages(void* start, std::uint64_t bytes);
