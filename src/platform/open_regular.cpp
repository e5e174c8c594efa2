#include "platform/open_regular.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// O_NONBLOCK: a name that turned into a FIFO since the listing must not hang
// the run; fstat then refuses it.
int open_regular(const char* name, std::uint64_t* size, file_version* version)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    const int cause = fstat(fd, &st) != 0 ? errno : 0;
    if (cause != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = cause;
        return -1;
    }
    *size = std::uint64_t(st.st_size);
    if (version)
        *version = {*size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return fd;
}
