// The growing buffer that a floor thread reads whole frame files into and
// decodes them into, reused from frame to frame.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>

// Left uninitialised: what is read or decoded into it is the first thing to
// touch its pages.
struct file_buffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t room = 0, size = 0;
};

// Makes `b` hold `size` bytes, keeping its memory when it has the room.
inline void make_room(file_buffer* b, std::size_t size)
{
    if (size > b->room) {
        b->bytes.reset(new unsigned char[size]);
        b->room = size;
    }
    b->size = size;
}

// Reads all of `name` into `file`, as far as it can be read; false (with
// errno) when it cannot be opened.
inline bool read_file(const char* name, file_buffer* file)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    make_room(file, std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < file->size) {
        ssize_t got = pread(fd, file->bytes.get() + done, file->size - done, off_t(done));
        if (got <= 0)
            break;
        done += std::size_t(got);
    }
    close(fd);
    file->size = done;
    return true;
}
