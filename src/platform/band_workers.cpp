#include "platform/band_workers.h"

#include "platform/competing_tasks.h"
#include "platform/cpu_quota.h"
#include "platform/short_slice.h"
#include "platform/wait_word.h"

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

// The pool, started by bands_start and ended by bands_stop. A dispatch is
// announced by bumping `generation`; each worker runs its band and decrements
// `pending`, and the last one bumps `finished`. Both sides sleep on the word
// they wait for (wait_word.h).
static struct band_pool {
    std::vector<std::thread> workers;
    band_job current_job = nullptr;
    void* current_context = nullptr;
    wait_word generation;
    std::atomic<int> pending{0};
    wait_word finished;
    bool stopping = false;
    int band_total = 1;
    bool launched = false; // from bands_launch to bands_wait
} pool;

// The pool band of the calling thread, kept apart from the pool: each thread
// has its own. Plain data, so that it lives in the thread's static TLS, set
// up with its stack: a thread_local with a destructor would allocate on first
// use.
static thread_local int self_band = 0;

static unsigned next_generation(unsigned seen)
{
    unsigned now;
    while ((now = word_seen(pool.generation)) == seen)
        word_sleep(&pool.generation, seen);
    return now;
}

// Binds the calling thread to `cpu`; -1: leaves it free.
static void bind_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Refused (a cpuset that changed meanwhile), the thread stays free.
    sched_setaffinity(0, sizeof one, &one);
}

static void worker_main(int band, unsigned seen, int cpu)
{
    self_band = band;
    slice_shorten();
    bind_to(cpu);
    for (;;) {
        seen = next_generation(seen);
        if (pool.stopping)
            return;
        pool.current_job(band, pool.band_total, pool.current_context);
        if (pool.pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            word_bump(&pool.finished);
    }
}

// The cores the thread of each band is bound to, -1 for none: band k's is the
// k-th core the caller may run on, where there are more of those than `bands`.
static void cores_for(int bands, bool own_cores, int cpu_of[BANDS_MAX])
{
    for (int band = 0; band < BANDS_MAX; band++)
        cpu_of[band] = -1;
    cpu_set_t allowed;
    if (!own_cores || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < bands)
        return;
    int k = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && k < bands; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            cpu_of[k++] = cpu;
}

void bands_start(int count, bool own_cores)
{
    const int wanted = count < 1 ? 1 : count > BANDS_MAX ? BANDS_MAX : count;
    pool.stopping = false;
    if (wanted > 1)
        slice_shorten();
    // Beside runnable nicer tasks no core is idle, and the scheduler wakes a
    // band on its last core or on the core of the band that woke it: two
    // bands come to share a core, and, since it balances cores that are all
    // busy seldom, keep sharing it for many frames while every band waits for
    // them. A band bound to a core of its own wakes there and preempts the
    // nicer task at once. Where some core is idle, the scheduler wakes a band
    // there itself, and a bound band could not leave a core that a task of
    // the same nice value shares with it: the pool stays free there
    // (bands_ownCores).
    int cpu_of[BANDS_MAX];
    cores_for(wanted, own_cores, cpu_of);
    unsigned seen = word_seen(pool.generation);
    // A thread may be refused (no address space left for its stack under a
    // memory limit, a process limit reached); the bands whose threads started
    // do all the work then, down to band 0 alone. The workers read band_total
    // only once a job is announced, after it has been set here.
    try {
        pool.workers.reserve(std::size_t(wanted - 1));
        for (int band = 1; band < wanted; band++)
            pool.workers.emplace_back(worker_main, band, seen, cpu_of[band]);
    } catch (const std::exception&) {
    }
    pool.band_total = 1 + int(pool.workers.size());
}

int bands_count()
{
    return pool.band_total;
}

int bands_self()
{
    return self_band;
}

static void announce()
{
    word_bump(&pool.generation);
}

void bands_launch(band_job job, void* context)
{
    pool.launched = true;
    if (pool.band_total > 1) {
        pool.current_job = job;
        pool.current_context = context;
        pool.pending.store(pool.band_total - 1, std::memory_order_relaxed);
        announce();
    }
}

void bands_wait()
{
    if (pool.band_total > 1) {
        for (;;) {
            unsigned seen = word_seen(pool.finished);
            if (pool.pending.load(std::memory_order_acquire) == 0)
                break;
            word_sleep(&pool.finished, seen);
        }
    }
    pool.launched = false;
}

bool bands_launched()
{
    return pool.launched;
}

void bands_run(band_job job, void* context)
{
    bands_launch(job, context);
    job(0, pool.band_total, context);
    bands_wait();
}

void bands_stop()
{
    if (!pool.workers.empty()) {
        pool.stopping = true;
        announce();
    }
    for (std::thread& t : pool.workers)
        t.join();
    pool.workers.clear();
    pool.band_total = 1;
}

// The online cores that this process may run on: a CPU affinity mask (a
// container, taskset) can allow far fewer than the machine has, and more
// threads than cores would make the spinning waits steal the cores' time.
static unsigned usable_cores()
{
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

static int own_nice()
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : 0;
}

// loadavg's count of the tasks running beside the process, read once a
// process: bands_choose and bands_ownCores weigh the same reading.
static struct {
    bool known = false;
    unsigned running = 0;
} running_beside;

// The tasks of other programs that loadavg counts running, of any nice
// value, read once a process.
static unsigned others_running()
{
    if (!running_beside.known) {
        running_beside.running = tasks_running("/proc");
        running_beside.known = true;
    }
    return running_beside.running;
}

// The tasks of other programs that compete for the cores now, read once a
// process: the frame batch and the bands are sized from the same count.
static unsigned others_competing()
{
    static unsigned count;
    static bool known;
    if (!known) {
        count = tasks_competingBeside("/proc", int(getpid()), own_nice(), others_running());
        known = true;
    }
    return count;
}

// The cores the CPU quota of the process's cgroups allows, 0 for no quota,
// read once a process: a quota lets every core run the process's threads,
// but only for a share of each period, and a band that has used up its share
// waits out the period while the others wait for it.
static unsigned quota_allowed()
{
    static unsigned cores;
    static bool known;
    if (!known) {
        cores = quota_cores("/proc/self/cgroup", "/sys/fs/cgroup");
        known = true;
    }
    return cores;
}

// QUILMAR_THREADS when it holds a whole number from 1 to BANDS_MAX, else 0.
static int forced_bands()
{
    const char* forced = std::getenv("QUILMAR_THREADS");
    if (!forced)
        return 0;
    char* end;
    long value = std::strtol(forced, &end, 10);
    return *forced && !*end && value >= 1 && value <= BANDS_MAX ? int(value) : 0;
}

// Whether the tasks of other programs are read for a run of `frames` frames:
// where the process may run on every online core.
static bool others_read(std::size_t frames)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return frames > 1 && online > 0 && usable_cores() == unsigned(online);
}

int bands_choose(unsigned long long pixels, unsigned rows, std::size_t frames)
{
    if (int value = forced_bands())
        return rows < unsigned(value) ? (rows == 0 ? 1 : int(rows)) : value;
    if (pixels < BANDS_MIN_PIXELS)
        return 1;
    // Other programs' running tasks of the same or a higher priority take
    // cores from the bands: each band waits for the slowest, so a band that
    // shares its core slows them all. Tasks of a higher nice value yield the
    // core to a band. Where the process may run on a few cores only, the
    // machine's count says nothing of them.
    // A run of one frame reads it in a few milliseconds, and a band that
    // shares its core costs at most its share of that one frame: less than
    // reading the system's tasks takes.
    const unsigned others = others_read(frames) ? others_competing() : 0;
    return bands_forCores(usable_cores(), others, pixels, rows, quota_allowed());
}

bool bands_ownCores(int threads, std::size_t frames)
{
    return threads > 1 && !forced_bands() && others_read(frames) && others_running() >= usable_cores();
}

int bands_forCores(unsigned cores, unsigned others, unsigned long long pixels, unsigned rows, unsigned quota)
{
    if (pixels < BANDS_MIN_PIXELS)
        return 1;
    unsigned free_cores = cores > others ? cores - others : 1;
    if (quota != 0 && quota < free_cores)
        free_cores = quota;
    // The frame run is bound by memory and the page cache's copies, yet
    // every free core it gets still shortens it, on the default path and
    // more so on the linear one.
    int count = free_cores < 4 ? int(free_cores)
        : free_cores - 1 < BANDS_MAX - 1 ? int(free_cores - 1) : BANDS_MAX - 1;
    if (rows < unsigned(count))
        count = rows == 0 ? 1 : int(rows);
    return count;
}

void band_rows(int band, int band_count, unsigned height, unsigned* y0, unsigned* y1)
{
    *y0 = unsigned(std::uint64_t(height) * unsigned(band) / unsigned(band_count));
    *y1 = unsigned(std::uint64_t(height) * unsigned(band + 1) / unsigned(band_count));
}
