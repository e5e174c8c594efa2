// What the frame reader asks the system about a frame's file while it reads
// it: whether its read lease still holds, and which version of the file it
// is. Tests and the whole-run fuzz target put in their own answers.
#pragma once

#include <cstdint>

// What tells a file written to apart from the file it was: any write or
// truncation changes its size, its modification time or its change time, to
// the resolution of the file system's clock (a timestamp tick, a few
// milliseconds on most). A writer that changes a file twice within one tick
// without changing its size leaves the same version.
struct file_version {
    std::uint64_t size;
    std::int64_t modified_s, modified_ns, changed_s, changed_ns;
};

bool same_version(const file_version& a, const file_version& b);

// The version of the file open as `fd`: one fstat. A file that cannot be
// stat'ed has a version no file has.
file_version file_versionOf(int fd);

struct file_watch {
    // read_lease.h: lease_take and lease_unbroken.
    bool (*lease_take)(int fd);
    bool (*lease_unbroken)(int fd);
    file_version (*version)(int fd);
};

// The system's answers.
extern const file_watch SYSTEM_FILE_WATCH;
