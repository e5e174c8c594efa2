// Positioned reads that do not stop part way.
#pragma once

#include <cstdint>

// Reads up to `length` bytes at `offset` of `fd`, retrying short and
// interrupted reads; returns the number of bytes read (less only at end of
// file or on error).
std::uint64_t read_at(int fd, void* buffer, std::uint64_t length, std::uint64_t offset);
