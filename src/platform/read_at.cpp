/*
 * Loops over pread, which leaves the descriptor's own file position alone, so threads can share
 * one descriptor.
 */
#include "platform/read_at.h"

#include <cerrno>
#include <unistd.h>

std::uint64_t read_at(int fd, void* buffer, std::uint64_t length, std::uint64_t offset)
{
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<unsigned char*>(buffer) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of file.
        if (n <= 0)
            break;
        done += std::uint64_t(n);
    }
    return done;
}
