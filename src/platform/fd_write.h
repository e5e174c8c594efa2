// Writing whole buffers to a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all `length` bytes of `data` to `fd` at its offset, again after an
// interrupted or short write. Returns 1, or 0 with errno set; a write that
// takes no byte counts as ENOSPC.
int fd_writeAll(int fd, const void* data, std::uint64_t length);

// fd_writeAll at file offset `offset` (pwrite), leaving fd's own offset alone.
int fd_writeAllAt(int fd, const void* data, std::uint64_t length, std::uint64_t offset);
