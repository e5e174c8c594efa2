// How much memory the program can still allocate.
#pragma once

#include <cstdint>

// The bytes of memory available for allocation: the system's count of
// available memory, lowered by the process's address-space and data-size
// limits where they are set.
std::uint64_t unalloced();
