// Read leases on the files being read. While a process holds a read lease on
// a file, any open of it for writing and any truncation, by any process,
// waits until the lease is given up (the file is closed) or the system's
// lease-break time (45 s by default) has passed: the file's bytes cannot
// change under the holder meanwhile. A non-blocking open for writing fails
// with EAGAIN instead of waiting, and begins the break all the same.
#pragma once

// Takes a read lease on `fd`, a regular file opened read-only. Its breaks
// send only SIGURG, whose default action is to be ignored, never SIGIO: the
// lease's owner is the process from the moment the lease exists, so a break
// that comes before anything could be changed must already be harmless.
// False where the system refuses one: the file is open for writing
// somewhere, the caller neither owns it nor may lease files, or its file
// system has no leases.
bool lease_take(int fd);

// Whether the lease taken on `fd` is still held whole: no one has begun to
// open the file for writing or to truncate it since it was taken. A lease
// being broken, with a writer waiting, reports false although it still keeps
// the file as it was; so does a lease the system removed once its break time
// ran out, after which the file may have changed: only the file's version
// (file_watch.h) tells the two apart.
bool lease_unbroken(int fd);
