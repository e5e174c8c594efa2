#include "frames/frame_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include "tga/tga_read.h"

void prefetch_after(frame_prefetch* p, const frame_list& names, std::size_t from, std::uint64_t frame_bytes)
{
    const std::uint64_t most = PREFETCH_FRAMES_MAX;
    std::uint64_t n = frame_bytes == 0 ? most : std::uint64_t(PREFETCH_BYTES) / frame_bytes;
    n = n < 1 ? 1 : n > most ? most : n;
    const std::size_t end = from + n < names.size() ? from + std::size_t(n) : names.size();
    for (std::size_t i = p->asked_through > from ? p->asked_through : from; i < end; i++) {
        // Only regular files: a device or a pipe named like a frame must not
        // be read on a hint.
        std::uint64_t size;
        int fd = tga_openRegularFd(names[i], &size);
        if (fd < 0)
            continue;
        posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        close(fd);
    }
    if (end > p->asked_through)
        p->asked_through = end;
}
