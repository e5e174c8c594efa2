#include "platform/free_memory.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

static std::uint64_t system_available()
{
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                std::fclose(f);
                return std::uint64_t(kib) * 1024;
            }
        }
        std::fclose(f);
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

static std::uint64_t lowered_by(std::uint64_t bytes, int resource)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bytes)
        return limit.rlim_cur;
    return bytes;
}

// A file holding one decimal number; "max" and anything else is no number.
static bool read_number(const std::string& path, std::uint64_t* value)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    unsigned long long n = 0;
    bool ok = std::fscanf(f, "%llu", &n) == 1;
    std::fclose(f);
    *value = n;
    return ok;
}

// The value of `key` in a memory.stat file ("key value" lines), 0 when absent.
static std::uint64_t stat_value(const std::string& path, const char* key)
{
    std::uint64_t value = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char name[128];
        unsigned long long n;
        while (std::fscanf(f, "%127s %llu", name, &n) == 2) {
            if (std::strcmp(name, key) == 0) {
                value = n;
                break;
            }
        }
        std::fclose(f);
    }
    return value;
}

struct cgroup_files {
    const char* limit;
    const char* usage;
    const char* reclaimable; // memory.stat key of the page cache not in active use
};

static const cgroup_files v1_files = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
static const cgroup_files v2_files = {"memory.max", "memory.current", "inactive_file"};

// The headroom of the cgroup directory `dir` and of every directory above it
// up to `root`: a limit anywhere on the way applies. The usage counts the
// page cache, of which the inactive part is given back on demand, so that
// part counts as free. Directories that do not exist (a path seen from
// outside a cgroup namespace) are passed over.
static std::uint64_t headroom_up_to(const std::string& root, std::string dir, const cgroup_files& files)
{
    std::uint64_t least = UINT64_MAX;
    for (;;) {
        std::uint64_t limit = 0, usage = 0;
        std::string at = root + dir + "/";
        if (read_number(at + files.limit, &limit) && read_number(at + files.usage, &usage)) {
            std::uint64_t cache = stat_value(at + "memory.stat", files.reclaimable);
            usage -= cache < usage ? cache : usage;
            std::uint64_t room = usage < limit ? limit - usage : 0;
            if (room < least)
                least = room;
        }
        if (dir.empty())
            return least;
        std::size_t slash = dir.rfind('/');
        dir.erase(slash == std::string::npos ? 0 : slash);
    }
}

std::uint64_t cgroup_headroom(const char* self_cgroup, const char* mount)
{
    std::uint64_t least = UINT64_MAX;
    std::FILE* f = std::fopen(self_cgroup, "r");
    if (!f)
        return least;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = 0;
        // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers.
        char* first = std::strchr(line, ':');
        char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second)
            continue;
        std::string controllers(first + 1, second), path(second + 1);
        if (path == "/")
            path.clear();
        std::uint64_t room = UINT64_MAX;
        if (controllers.empty()) {
            room = headroom_up_to(mount, path, v2_files);
            std::uint64_t hybrid = headroom_up_to(std::string(mount) + "/unified", path, v2_files);
            if (hybrid < room)
                room = hybrid;
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            room = headroom_up_to(std::string(mount) + "/memory", path, v1_files);
        }
        if (room < least)
            least = room;
    }
    std::fclose(f);
    return least;
}

std::uint64_t unalloced()
{
    std::uint64_t bytes = lowered_by(lowered_by(system_available(), RLIMIT_AS), RLIMIT_DATA);
    std::uint64_t room = cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup");
    return room < bytes ? room : bytes;
}
