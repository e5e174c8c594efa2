#include "platform/free_memory.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/resource_errors.h"

namespace {

// Files are read whole into buffers of these sizes with one descriptor at a
// time, and nothing is allocated: the figures must be had under an open-file
// or address-space limit too.
enum { SMALL_FILE_BYTES = 16384, PATH_BYTES = 2 * PATH_MAX };

// Reads `path` into `text` (at most size - 1 bytes, NUL-ended). Returns
// false when it cannot be opened or read; when that is for lack of
// resources, the cause goes to *lacked.
bool read_text(const char* path, char* text, std::size_t size, int* lacked)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (resources_lacked(errno))
            *lacked = errno;
        return false;
    }
    std::size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < size && (n = read(fd, text + got, size - 1 - got)) > 0)
        got += std::size_t(n);
    int error = n < 0 ? errno : 0;
    close(fd);
    text[got] = 0;
    if (n < 0 && resources_lacked(error))
        *lacked = error;
    return n >= 0;
}

std::uint64_t system_available(int* lacked)
{
    char text[SMALL_FILE_BYTES];
    if (read_text("/proc/meminfo", text, sizeof text, lacked))
        if (const char* line = std::strstr(text, "MemAvailable:")) {
            unsigned long long kib;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
                return std::uint64_t(kib) * 1024;
        }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

std::uint64_t lowered_by(std::uint64_t bytes, int resource)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bytes)
        return limit.rlim_cur;
    return bytes;
}

// A file holding one decimal number; "max" and anything else is no number.
bool read_number(const char* path, std::uint64_t* value, int* lacked)
{
    char text[64];
    unsigned long long n = 0;
    if (!read_text(path, text, sizeof text, lacked) || std::sscanf(text, "%llu", &n) != 1)
        return false;
    *value = n;
    return true;
}

// The value of `key` in a memory.stat file ("key value" lines), 0 when absent.
std::uint64_t stat_value(const char* path, const char* key, int* lacked)
{
    char text[SMALL_FILE_BYTES];
    if (!read_text(path, text, sizeof text, lacked))
        return 0;
    const std::size_t length = std::strlen(key);
    for (const char* line = text; *line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : "") {
        unsigned long long n;
        if (std::strncmp(line, key, length) == 0 && line[length] == ' '
            && std::sscanf(line + length, " %llu", &n) == 1)
            return n;
    }
    return 0;
}

struct cgroup_files {
    const char* limit;
    const char* usage;
    const char* reclaimable; // memory.stat key of the page cache not in active use
};

const cgroup_files v1_files = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
const cgroup_files v2_files = {"memory.max", "memory.current", "inactive_file"};

// The headroom of the cgroup directory `dir` (`dir_length` bytes of it) and
// of every directory above it up to `root`: a limit anywhere on the way
// applies. The usage counts the page cache, of which the inactive part is
// given back on demand, so that part counts as free. Directories that do not
// exist (a path seen from outside a cgroup namespace) are passed over.
std::uint64_t headroom_up_to(const char* root, const char* dir, std::size_t dir_length, const cgroup_files& files,
                             int* lacked)
{
    std::uint64_t least = UINT64_MAX;
    for (;;) {
        char at[PATH_BYTES];
        auto path = [&](const char* file) {
            std::snprintf(at, sizeof at, "%s%.*s/%s", root, int(dir_length), dir, file);
            return at;
        };
        std::uint64_t limit = 0, usage = 0;
        if (read_number(path(files.limit), &limit, lacked) && read_number(path(files.usage), &usage, lacked)) {
            std::uint64_t cache = stat_value(path("memory.stat"), files.reclaimable, lacked);
            usage -= cache < usage ? cache : usage;
            std::uint64_t room = usage < limit ? limit - usage : 0;
            if (room < least)
                least = room;
        }
        if (dir_length == 0)
            return least;
        while (dir_length > 0 && dir[--dir_length] != '/') {
        }
    }
}

} // namespace

int cgroup_headroom(const char* self_cgroup, const char* mount, std::uint64_t* room, int* cause)
{
    int lacked = 0;
    std::uint64_t least = UINT64_MAX;
    char text[SMALL_FILE_BYTES];
    if (read_text(self_cgroup, text, sizeof text, &lacked)) {
        char unified[PATH_BYTES], memory[PATH_BYTES];
        std::snprintf(unified, sizeof unified, "%s/unified", mount);
        std::snprintf(memory, sizeof memory, "%s/memory", mount);
        for (char* line = text; *line && !lacked;) {
            char* end = line + std::strcspn(line, "\n");
            char* next = *end ? end + 1 : end;
            *end = 0;
            // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers.
            char* first = std::strchr(line, ':');
            char* second = first ? std::strchr(first + 1, ':') : nullptr;
            if (second) {
                *second = 0;
                const char* controllers = first + 1;
                const char* path = second + 1;
                std::size_t length = std::strcmp(path, "/") == 0 ? 0 : std::strlen(path);
                std::uint64_t found = UINT64_MAX;
                if (!*controllers) {
                    found = headroom_up_to(mount, path, length, v2_files, &lacked);
                    std::uint64_t hybrid = headroom_up_to(unified, path, length, v2_files, &lacked);
                    if (hybrid < found)
                        found = hybrid;
                } else {
                    for (const char* c = controllers; c; c = std::strchr(c, ',') ? std::strchr(c, ',') + 1 : nullptr)
                        if (std::strncmp(c, "memory", 6) == 0 && (c[6] == ',' || c[6] == 0)) {
                            found = headroom_up_to(memory, path, length, v1_files, &lacked);
                            break;
                        }
                }
                if (found < least)
                    least = found;
            }
            line = next;
        }
    }
    if (lacked) {
        *cause = lacked;
        return 0;
    }
    *room = least;
    return 1;
}

int memory_available(std::uint64_t* bytes, int* cause)
{
    int lacked = 0;
    std::uint64_t most = lowered_by(lowered_by(system_available(&lacked), RLIMIT_AS), RLIMIT_DATA);
    std::uint64_t room;
    if (lacked || !cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup", &room, &lacked)) {
        *cause = lacked;
        return 0;
    }
    *bytes = room < most ? room : most;
    return 1;
}

std::uint64_t unalloced()
{
    std::uint64_t bytes = 0;
    int cause;
    return memory_available(&bytes, &cause) ? bytes : 0;
}
