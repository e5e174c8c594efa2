// Read leases on the files being read. While a process holds a read lease on
// a file, any open of it for writing and any truncation, by any process,
// waits until the lease is given up (the file is closed) or the system's
// lease-break time (45 s by default) has passed: the file's bytes cannot
// change under the holder meanwhile.
#pragma once

// Takes a read lease on `fd`, a regular file opened read-only, whose breaks
// then signal no one. False where the system refuses one: the file is open
// for writing somewhere, the caller neither owns it nor may lease files, or
// its file system has no leases.
bool lease_take(int fd);

// Whether the lease taken on `fd` is still held whole: no one has begun to
// open the file for writing or to truncate it since it was taken.
bool lease_unbroken(int fd);
