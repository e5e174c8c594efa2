/*
 * Turns cgroup CPU quotas into a whole number of cores, where 0 means no limit at every step.
 * quota_cores splits the cgroup list into lines, picks the v2 or v1 layout for each and has
 * fewest_up_to climb from that line's directory to the root. The climb passes each quota file's
 * text to quota_coresV2 or quota_coresV1, which both end in cores_for. A file that cannot be
 * opened comes back as empty text, which parses as no limit, so no separate error path is needed.
 */
#include "platform/cpu_quota.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// /proc/self/cgroup holds a line for each hierarchy; the paths are short.
enum { CGROUP_TEXT_BYTES = 16384, NUMBER_TEXT_BYTES = 64, PATH_BYTES = 2 * PATH_MAX };

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    return text;
}

// from_chars takes no sign for an unsigned type and no leading space, so "-1" fails here and ends
// as no limit. Requiring r.ptr to reach the end also rejects digits followed by other text.
bool parse_whole(std::string_view text, std::uint64_t* value)
{
    const char* end = text.data() + text.size();
    std::from_chars_result r = std::from_chars(text.data(), end, *value);
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

unsigned cores_for(std::uint64_t quota, std::uint64_t period)
{
    if (quota == 0 || period == 0)
        return 0;
    // Rounds up without adding to quota first, which could overflow: 150000 / 100000 gives 1, and
    // the remainder adds 1, so 2 cores.
    std::uint64_t cores = quota / period + (quota % period != 0);
    return cores < QUOTA_CORES_MAX ? unsigned(cores) : unsigned(QUOTA_CORES_MAX);
}

// Reads `path` whole into `text` (at most size - 1 bytes); the text, or an
// empty one when it cannot be read.
std::string_view read_text(const char* path, char* text, std::size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::size_t got = 0;
    ssize_t n;
    // One read may return less than the whole file, so this goes on until the end, an error or a
    // full buffer.
    while (got + 1 < size && (n = read(fd, text + got, size - 1 - got)) > 0)
        got += std::size_t(n);
    close(fd);
    return std::string_view(text, got);
}

// The fewest cores that the directory `dir` under `root`, or any directory
// above it up to `root`, allows.
unsigned fewest_up_to(const char* root, std::string_view dir, bool v2)
{
    unsigned fewest = 0;
    for (;;) {
        char path[PATH_BYTES], quota[NUMBER_TEXT_BYTES], period[NUMBER_TEXT_BYTES];
        unsigned cores;
        if (v2) {
            std::snprintf(path, sizeof path, "%s%.*s/cpu.max", root, int(dir.size()), dir.data());
            cores = quota_coresV2(read_text(path, quota, sizeof quota));
        } else {
            std::snprintf(path, sizeof path, "%s%.*s/cpu.cfs_quota_us", root, int(dir.size()), dir.data());
            // quota_text points into the quota buffer, so the period needs a buffer of its own;
            // path can be reused once the file is read.
            std::string_view quota_text = read_text(path, quota, sizeof quota);
            std::snprintf(path, sizeof path, "%s%.*s/cpu.cfs_period_us", root, int(dir.size()), dir.data());
            cores = quota_coresV1(quota_text, read_text(path, period, sizeof period));
        }
        if (cores != 0 && (fewest == 0 || cores < fewest))
            fewest = cores;
        // Tested after the read, so that the root itself is counted: "/a/b" goes to "/a", then to
        // the empty path, then stops.
        if (dir.empty())
            return fewest;
        std::size_t slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    }
}

unsigned fewer(unsigned a, unsigned b)
{
    // A plain minimum would let 0, no limit, win: fewer(0, 3) is 3 and fewer(4, 2) is 2.
    return a == 0 ? b : b == 0 || a < b ? a : b;
}

} // namespace

bool quota_holdsCpu(std::string_view controllers)
{
    while (!controllers.empty()) {
        std::size_t comma = controllers.find(',');
        // Compares whole names, so "cpuset" or "cpuacct" alone does not match.
        if (controllers.substr(0, comma) == "cpu")
            return true;
        controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
    }
    return false;
}

unsigned quota_coresV2(std::string_view cpu_max)
{
    std::string_view text = trimmed(cpu_max);
    std::size_t space = text.find(' ');
    std::uint64_t quota, period;
    // "max" is no number.
    if (space == std::string_view::npos || !parse_whole(text.substr(0, space), &quota)
        || !parse_whole(text.substr(space + 1), &period))
        return 0;
    return cores_for(quota, period);
}

unsigned quota_coresV1(std::string_view quota_us, std::string_view period_us)
{
    std::uint64_t quota, period;
    if (!parse_whole(trimmed(quota_us), &quota) || !parse_whole(trimmed(period_us), &period))
        return 0;
    return cores_for(quota, period);
}

unsigned quota_cores(const char* self_cgroup, const char* mount)
{
    char text[CGROUP_TEXT_BYTES];
    std::string_view lines = read_text(self_cgroup, text, sizeof text);
    char unified[PATH_BYTES], cpu[PATH_BYTES];
    std::snprintf(unified, sizeof unified, "%s/unified", mount);
    std::snprintf(cpu, sizeof cpu, "%s/cpu", mount);
    unsigned fewest = 0;
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        std::size_t first = line.find(':');
        // Only the first two colons split the line; a path may hold more.
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view dir = line.substr(second + 1);
        // An empty path stands for the root, which would otherwise be read twice, as "/" and again
        // as "".
        if (dir == "/")
            dir = {};
        if (controllers.empty() && line.substr(0, first) == "0") {
            // The v2 tree may be at either place; the one that is absent yields 0, which fewer
            // ignores.
            fewest = fewer(fewest, fewer(fewest_up_to(mount, dir, true), fewest_up_to(unified, dir, true)));
        } else if (quota_holdsCpu(controllers)) {
            fewest = fewer(fewest, fewest_up_to(cpu, dir, false));
        }
    }
    return fewest;
}
