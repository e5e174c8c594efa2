// Which tasks of other programs compete with this process for the cores,
// read from the kernel's process file system.
#pragma once

#include <string_view>

// The fields of a task's stat line (/proc/PID/task/TID/stat) that tell
// whether it competes: its state letter, its kernel priority (negative for
// the real-time and deadline policies) and its nice value.
struct task_stat {
    char state;
    long priority;
    long nice;
    long threads;
};

// Parses a stat line: "PID (COMMAND) STATE ..." with the priority, nice value
// and thread count as the 18th to 20th fields. COMMAND may hold spaces and
// parentheses, so the fields are counted from the line's last ')'. False when
// the line ends before the thread count or a field is not a number.
bool tasks_parse(std::string_view line, task_stat* out);

// Whether the task takes a core's time from a task of nice value `own_nice`
// of the normal policy in its scheduling group: it is runnable (state R) and
// either real-time or of a nice value at most own_nice. A task of a higher
// nice value gets the core only while the other waits for something.
bool tasks_competes(const task_stat& task, int own_nice);

// A process's cgroup and autogroup lines fit in this many bytes together;
// longer ones are taken for a group that differs from every other.
enum { GROUP_BYTES = 1024 };

// About 12 ms of reading on a machine where a stat line takes 12 us.
enum { TASKS_READ_MAX = 1024 };

// The competing tasks of the processes but `own_pid` under the process file
// system at `proc` (normally "/proc"): the tasks that tasks_competes tells,
// and the nicer runnable tasks of processes of another scheduling group
// (another cgroup, or another session's autogroup where
// sys/kernel/sched_autogroup_enabled is 1; a group that cannot be read counts
// as another), since nice values weigh only within a group. The processes
// are read from the highest id down until their runnable tasks, of any nice
// value, are as many as loadavg counts running beside the caller. Where
// loadavg counts no running task but the caller, nothing else is read; where
// the process directories cannot be listed, loadavg's count stands for them; 0 where loadavg cannot be read.
// At most TASKS_READ_MAX files are read: the runnable tasks loadavg counts
// that a scan cut short has not seen are taken to compete.
unsigned tasks_competing(const char* proc, int own_pid, int own_nice);

// tasks_competing where the caller has read loadavg's count already
// (tasks_running): `running` stands for it, and loadavg is not read again.
// It allocates nothing.
unsigned tasks_competingBeside(const char* proc, int own_pid, int own_nice, unsigned running);

// The tasks that loadavg under `proc` counts running beside the caller, of
// any program, nice value or group; 0 where it cannot be read.
unsigned tasks_running(const char* proc);
