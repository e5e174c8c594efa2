/*
 * Both functions run the same loop, write_all, and differ only in the system call they pass to it.
 */
#include "platform/fd_write.h"

#include <cerrno>
#include <unistd.h>

namespace {

template <class Write>
int write_all(const void* data, std::uint64_t length, Write&& write_some)
{
    const unsigned char* at = static_cast<const unsigned char*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t n = write_some(at + done, length - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        // A return of 0 sets no errno and repeating it might never end, so it becomes a failure.
        if (n == 0) {
            errno = ENOSPC;
            return 0;
        }
        done += std::uint64_t(n);
    }
    return 1;
}

} // namespace

int fd_writeAll(int fd, const void* data, std::uint64_t length)
{
    return write_all(data, length,
                     [fd](const void* from, std::uint64_t n, std::uint64_t) { return write(fd, from, n); });
}

int fd_writeAllAt(int fd, const void* data, std::uint64_t length, std::uint64_t offset)
{
    // The file position follows done: with offset 50 and 100 bytes written, the next pwrite starts
    // at 150.
    return write_all(data, length, [fd, offset](const void* from, std::uint64_t n, std::uint64_t done) {
        return pwrite(fd, from, n, off_t(offset + done));
    });
}
