#include "platform/competing_tasks.h"

#include "platform/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

// Fields after the command name, counted from 0 at the state (field 3).
enum { FIELD_PRIORITY = 15, FIELD_NICE = 16, FIELD_THREADS = 17 };

// A stat line holds all of its fields up to the thread count within this
// many bytes: the command name is at most 64 bytes, each number at most 20
// digits.
enum { STAT_BYTES = 1024 };

static bool parse_number(std::string_view field, long* out)
{
    const char* end = field.data() + field.size();
    std::from_chars_result r = std::from_chars(field.data(), end, *out);
    return r.ec == std::errc() && r.ptr == end;
}

bool tasks_parse(std::string_view line, task_stat* out)
{
    std::size_t name_end = line.rfind(')');
    if (name_end == std::string_view::npos)
        return false;
    std::string_view rest = line.substr(name_end + 1);
    for (int field = 0; field <= FIELD_THREADS; field++) {
        std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            return false;
        rest.remove_prefix(start);
        std::size_t length = rest.find_first_of(" \n");
        std::string_view value = rest.substr(0, length);
        rest.remove_prefix(value.size());
        if (field == 0) {
            if (value.size() != 1)
                return false;
            out->state = value[0];
        } else if ((field == FIELD_PRIORITY && !parse_number(value, &out->priority))
                   || (field == FIELD_NICE && !parse_number(value, &out->nice))
                   || (field == FIELD_THREADS && !parse_number(value, &out->threads))) {
            return false;
        }
    }
    return true;
}

bool tasks_competes(const task_stat& task, int own_nice)
{
    return task.state == 'R' && (task.priority < 0 || task.nice <= own_nice);
}

// loadavg's fourth field, "running/total", counts the reading process among
// the running.
static unsigned others_running(int proc_fd)
{
    int fd = openat(proc_fd, "loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    double one, five, fifteen;
    unsigned running = 0, total = 0;
    int fields = std::sscanf(text, "%lf %lf %lf %u/%u", &one, &five, &fifteen, &running, &total);
    return fields == 5 && running > 1 ? running - 1 : 0;
}

static bool read_stat(int dir_fd, const char* path, task_stat* out)
{
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[STAT_BYTES];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    return got > 0 && tasks_parse(std::string_view(text, std::size_t(got)), out);
}

// A process or thread directory's name: a decimal id.
static bool parse_id(const char* name, unsigned* id)
{
    const char* end = name + std::strlen(name);
    std::from_chars_result r = std::from_chars(name, end, *id);
    return r.ec == std::errc() && r.ptr == end && name != end;
}

// What decides whose nice values weigh against each other: the cores go to
// scheduling groups by their weights first, and by the nice values only
// among the tasks of one group. A group is a process's cgroup and, where the
// kernel groups each session of the root cgroup (autogroup), its session's
// group: the cpu line of "PID/cgroup" and "PID/autogroup" together.
struct sched_group {
    char text[GROUP_BYTES];
    std::size_t length;
    bool known;
};

// Appends the file at `path` to `group`; false when it cannot be read whole.
static bool group_append(int proc_fd, const char* path, sched_group* group)
{
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t room = sizeof group->text - group->length;
    ssize_t got = read(fd, group->text + group->length, room);
    close(fd);
    if (got <= 0 || std::size_t(got) == room)
        return false;
    group->length += std::size_t(got);
    return true;
}

// Keeps, of the cgroup lines ("ID:CONTROLLERS:PATH") that `group` holds, the
// one that places the process for the scheduler: the hierarchy of the cpu
// controller, or else the unified one ("0::PATH"). The others (memory, pids)
// say nothing of whose nice values weigh together.
static bool group_keepCpu(sched_group* group)
{
    std::string_view text(group->text, group->length), kept;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        if (quota_holdsCpu(controllers) || (kept.empty() && controllers.empty() && line.substr(0, first) == "0"))
            kept = line;
    }
    if (kept.empty())
        return false;
    std::memmove(group->text, kept.data(), kept.size());
    group->length = kept.size();
    return true;
}

static void group_read(int proc_fd, unsigned pid, bool autogroups, sched_group* group)
{
    char path[32];
    group->length = 0;
    std::snprintf(path, sizeof path, "%u/cgroup", pid);
    group->known = group_append(proc_fd, path, group) && group_keepCpu(group);
    std::snprintf(path, sizeof path, "%u/autogroup", pid);
    if (group->known && autogroups)
        group->known = group_append(proc_fd, path, group);
}

static bool autogroups_on(int proc_fd)
{
    sched_group flag = {{0}, 0, false};
    return group_append(proc_fd, "sys/kernel/sched_autogroup_enabled", &flag) && flag.text[0] == '1';
}

// A scan of the process file system, and what it has found so far.
struct task_scan {
    int proc_fd;
    int own_nice;
    bool autogroups;
    sched_group own_group;
    unsigned reads_left;
    unsigned runnable;
    unsigned competing;
};

static bool scan_read(task_scan* scan, int dir_fd, const char* path, task_stat* task)
{
    scan->reads_left--;
    return read_stat(dir_fd, path, task);
}

// Whether process `pid` shares the scheduling group of the caller; unknown
// groups are taken to differ.
static bool scan_sameGroup(task_scan* scan, unsigned pid)
{
    sched_group group;
    group_read(scan->proc_fd, pid, scan->autogroups, &group);
    scan->reads_left = scan->reads_left > 2 ? scan->reads_left - 2 : 0;
    return group.known && scan->own_group.known && group.length == scan->own_group.length
        && std::memcmp(group.text, scan->own_group.text, group.length) == 0;
}

// Adds a task of process `pid`. A nicer task yields its core only to tasks
// of its own group; `same_group` (-1 until it is read) tells that for the
// process.
static void scan_add(task_scan* scan, unsigned pid, const task_stat& task, int* same_group)
{
    if (task.state != 'R')
        return;
    scan->runnable++;
    bool competes = tasks_competes(task, scan->own_nice);
    if (!competes) {
        if (*same_group < 0)
            *same_group = scan_sameGroup(scan, pid) ? 1 : 0;
        competes = *same_group == 0;
    }
    scan->competing += competes ? 1 : 0;
}

// Calls `each` with the name of every entry of the directory open as `fd`
// until it returns false, the entries read into a buffer on the stack.
template <typename Each>
static void each_entry(int fd, Each each)
{
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (!each(entry->d_name))
                return;
        }
    }
}

// Adds the tasks of process `pid`. A process's own stat line tells its first
// thread's state and nice value only, so the threads of a process of several
// are read one by one.
static void scan_process(task_scan* scan, unsigned pid)
{
    char path[sizeof(dirent64::d_name) + 32];
    std::snprintf(path, sizeof path, "%u/stat", pid);
    task_stat task;
    int same_group = -1;
    if (!scan_read(scan, scan->proc_fd, path, &task))
        return;
    if (task.threads <= 1) {
        scan_add(scan, pid, task, &same_group);
        return;
    }
    std::snprintf(path, sizeof path, "%u/task", pid);
    int task_fd = openat(scan->proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task_fd < 0)
        return;
    each_entry(task_fd, [&](const char* name) {
        if (scan->reads_left == 0)
            return false;
        unsigned tid;
        if (parse_id(name, &tid)) {
            std::snprintf(path, sizeof path, "%u/stat", tid);
            if (scan_read(scan, task_fd, path, &task))
                scan_add(scan, pid, task, &same_group);
        }
        return true;
    });
    close(task_fd);
}

unsigned tasks_running(const char* proc)
{
    int proc_fd = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0)
        return 0;
    unsigned running = others_running(proc_fd);
    close(proc_fd);
    return running;
}

unsigned tasks_competing(const char* proc, int own_pid, int own_nice)
{
    return tasks_competingBeside(proc, own_pid, own_nice, tasks_running(proc));
}

unsigned tasks_competingBeside(const char* proc, int own_pid, int own_nice, unsigned running)
{
    if (running == 0)
        return 0;
    int proc_fd = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0)
        return 0;
    // Each process takes a read at least, so the scan reaches no further than
    // the newest TASKS_READ_MAX: those are kept, in a heap whose top is the
    // oldest kept.
    unsigned newest[TASKS_READ_MAX];
    std::size_t kept = 0;
    const int list_fd = openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) {
        close(proc_fd);
        return running;
    }
    each_entry(list_fd, [&](const char* name) {
        unsigned pid;
        if (!parse_id(name, &pid) || pid == unsigned(own_pid))
            return true;
        if (kept < TASKS_READ_MAX) {
            newest[kept++] = pid;
            std::push_heap(newest, newest + kept, std::greater<unsigned>());
        } else if (pid > newest[0]) {
            std::pop_heap(newest, newest + kept, std::greater<unsigned>());
            newest[kept - 1] = pid;
            std::push_heap(newest, newest + kept, std::greater<unsigned>());
        }
        return true;
    });
    close(list_fd);
    // Newest first: the programs started last are the likeliest to be
    // running, and the scan ends once it has seen as many runnable tasks as
    // loadavg counted, at times long before the first processes, which
    // mostly sleep.
    std::sort_heap(newest, newest + kept, std::greater<unsigned>());
    task_scan scan;
    scan.proc_fd = proc_fd;
    scan.own_nice = own_nice;
    scan.autogroups = autogroups_on(proc_fd);
    group_read(proc_fd, unsigned(own_pid), scan.autogroups, &scan.own_group);
    scan.reads_left = TASKS_READ_MAX;
    scan.runnable = 0;
    scan.competing = 0;
    for (std::size_t k = 0; k < kept && scan.runnable < running && scan.reads_left > 0; k++)
        scan_process(&scan, newest[k]);
    close(proc_fd);
    bool cut_short = scan.reads_left == 0 && scan.runnable < running;
    return scan.competing + (cut_short ? running - scan.runnable : 0);
}
