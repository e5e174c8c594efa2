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
// of the normal policy: it is runnable (state R) and either real-time or of a
// nice value at most own_nice. A task of a higher nice value gets the core
// only while the other waits for something.
bool tasks_competes(const task_stat& task, int own_nice);

// About 12 ms of reading on a machine where a stat line takes 12 us.
enum { TASKS_READ_MAX = 1024 };

// The competing tasks of the processes but `own_pid` under the process file
// system at `proc` (normally "/proc"), from the highest process id down,
// until their runnable tasks, of any nice value, are as many as its loadavg
// counts running beside the caller. Where loadavg counts no running task but
// the caller, nothing else is read; where the process directories cannot be
// listed (or their list does not fit in memory), loadavg's count stands for
// them; 0 where loadavg cannot be read.
// At most TASKS_READ_MAX stat lines are read: the runnable tasks loadavg
// counts that a scan cut short has not seen are taken to compete.
unsigned tasks_competing(const char* proc, int own_pid, int own_nice);
