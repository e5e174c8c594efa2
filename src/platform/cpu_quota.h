// How many cores a CPU bandwidth limit (a cgroup's quota, as a container's
// --cpus sets it) lets the process keep busy.
#pragma once

#include <string_view>

// The cores a quota of `quota` microseconds in every `period` allows:
// ceil(quota / period), at most QUOTA_CORES_MAX; 0 for no limit.
enum { QUOTA_CORES_MAX = 1 << 16 };

// Whether `controllers`, the comma-separated list of a /proc/PID/cgroup
// line, holds the cpu controller.
bool quota_holdsCpu(std::string_view controllers);

// A cgroup v2 cpu.max file: "QUOTA PERIOD" or "max PERIOD", in microseconds.
// 0 for "max", and for text of another form (a quota or period of 0 among
// it), which is taken for no limit.
unsigned quota_coresV2(std::string_view cpu_max);

// A cgroup v1 pair, cpu.cfs_quota_us ("-1" for no limit) and
// cpu.cfs_period_us; 0 as quota_coresV2.
unsigned quota_coresV1(std::string_view quota_us, std::string_view period_us);

// The fewest cores that the process's cpu cgroup or any cgroup above it
// allows, 0 where none limits them: read from `self_cgroup` (the format of
// /proc/self/cgroup: "ID:CONTROLLERS:PATH" lines) and the cgroup file systems
// under `mount` (v2 at `mount` or `mount`/unified, "0::PATH"; v1 at
// `mount`/cpu, the line whose controllers hold cpu). A directory that does
// not exist (a path seen from outside a cgroup namespace) or a file that
// cannot be read is passed over. Allocates nothing.
unsigned quota_cores(const char* self_cgroup, const char* mount);
