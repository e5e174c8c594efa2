/*
 * Tells file versions apart by fstat's size and times, and gathers the real system calls into one
 * table of function pointers.
 */
#include "platform/file_watch.h"

#include <sys/stat.h>

#include "platform/read_lease.h"

bool same_version(const file_version& a, const file_version& b)
{
    return a.size == b.size && a.modified_s == b.modified_s && a.modified_ns == b.modified_ns
        && a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

file_version file_versionOf(int fd)
{
    struct stat st;
    // No file has a size of all ones, so this never equals a real version.
    if (fstat(fd, &st) != 0)
        return {~std::uint64_t(0), -1, -1, -1, -1};
    return {std::uint64_t(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

const file_watch SYSTEM_FILE_WATCH = {lease_take, lease_unbroken, file_versionOf};
