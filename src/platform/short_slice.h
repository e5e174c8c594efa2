// A short time slice for the threads that wait for one another.
#pragma once

// The slice the band threads ask for, in nanoseconds: the least the kernel
// grants.
enum { SLICE_NANOSECONDS = 100000 };

// Asks the scheduler to run the calling thread in slices of
// SLICE_NANOSECONDS, keeping its policy and nice value. A thread with a
// shorter slice than the task running on its core preempts that task as soon
// as it wakes, where it would otherwise wait for the task's slice to end: up
// to a tick, while every band waits for the slowest. Only threads of the
// normal and batch policies are changed; false where the system refuses or
// has no per-thread slice (it then keeps the default, and nothing else
// changes).
bool slice_shorten();

// The slice the calling thread runs in, in nanoseconds, as the scheduler
// reports it; 0 where it reports none.
unsigned long long slice_current();
