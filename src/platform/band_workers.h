// A fixed pool of threads that runs one job over bands of the canvas.
// The job for band k of n covers canvas rows [height*k/n, height*(k+1)/n); the
// same thread always runs the same band, so a band's memory stays in its cache.
#pragma once

#include <cstddef>

// The most bands a pool runs.
enum { BANDS_MAX = 64 };

// Without QUILMAR_THREADS: one band for canvases of fewer pixels than this,
// where threads do not pay.
enum { BANDS_MIN_PIXELS = 65536 };

typedef void (*band_job)(int band, int band_count, void* context);

// Starts the pool with `count` bands (1 to BANDS_MAX); band 0 runs on the
// caller. When a thread cannot be started, the pool has the bands whose
// threads did start, at least band 0: bands_count says how many. With
// `own_cores`, and while the pool's threads are no more than the cores the
// caller may run on, the thread of band k (from 1 on) is bound to the k-th
// of those cores; band 0, the caller, stays free.
void bands_start(int count, bool own_cores = false);

// The number of bands of the running pool (1 before bands_start).
int bands_count();

// The pool band the calling thread runs: 0 on the thread that started the
// pool (and on any thread outside it), 1 to bands_count() - 1 on the others.
int bands_self();

// Runs job once for every band and returns when all have finished.
void bands_run(band_job job, void* context);

// Tells the core that the calling thread is polling, between two looks at
// what it waits for.
inline void bands_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Starts job on every band but band 0 and returns at once: the caller runs
// band 0's share itself, as it likes, and then waits with bands_wait. No other
// job may be run or launched in between.
void bands_launch(band_job job, void* context);
void bands_wait();

// Whether a job launched with bands_launch has not been waited for yet. Only
// the thread that launches and waits asks.
bool bands_launched();

// Ends the pool's threads.
void bands_stop();

// The number of bands to use for a run of `frames` frames: QUILMAR_THREADS
// when it holds a whole number from 1 to BANDS_MAX, else bands_forCores for
// the online cores this process may run on and the tasks of other programs
// that compete with it for them (tasks_competing, read once a process from
// the system where it tells, and counted only when the process may run on
// every online core and the run has more than one frame), and no more than
// the CPU quota of its cgroups allows (quota_cores, read once a process).
int bands_choose(unsigned long long pixels, unsigned rows, std::size_t frames);

// Whether a pool of `threads` threads for a run of `frames` frames should
// keep a core for each of them (bands_start's own_cores): where bands_choose
// chose the bands itself (no QUILMAR_THREADS) and read the tasks of other
// programs, and those running, of any nice value (loadavg, read once a
// process), are at least as many as the usable cores, so that no core is
// idle. bands_choose has left a core to each that competes. A pool of one
// thread reads nothing.
bool bands_ownCores(int threads, std::size_t frames);

// The bands for `cores` cores while `others` tasks of other programs compete
// and a CPU quota allows `quota` cores (0: no quota): 1 below
// BANDS_MIN_PIXELS; else one band for each core the others leave free (at
// least one) and the quota allows, but one less from four such cores on,
// where a thread of their own orchestrates the bands, and at most
// BANDS_MAX - 1; never more than `rows` (at least 1).
int bands_forCores(unsigned cores, unsigned others, unsigned long long pixels, unsigned rows, unsigned quota = 0);

// The rows [*y0, *y1) of `height` that band `band` of `band_count` covers.
void band_rows(int band, int band_count, unsigned height, unsigned* y0, unsigned* y1);
