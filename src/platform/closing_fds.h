// Closing file descriptors in groups: the files of frames done with are
// closed together, each run of consecutive descriptors among them in one
// system call (close_range), where a close of its own cost a frame of 64x64
// about as much as reading it.
#pragma once

// The most descriptors held: those are not there for the files still to be
// opened, which fds_closeAll gives back when they are needed.
enum { FDS_HELD_MAX = 32 };

// Open descriptors that their owner is done with, closed by fds_closeAll.
// The system hands out the lowest free descriptor, so the files opened
// while these are held are mostly consecutive.
struct fds_to_close {
    int fds[FDS_HELD_MAX];
    int count = 0;
};

// Takes `fd` (nothing for -1), an open descriptor the caller is done with,
// and closes it with the others held: now when it fills the group.
void fds_closeLater(fds_to_close* held, int fd);

// Closes every descriptor held. Returns whether there was any.
bool fds_closeAll(fds_to_close* held);
