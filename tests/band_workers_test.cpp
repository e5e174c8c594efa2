// The band pool: every job runs exactly once per band, also in a pool that is
// started again after an earlier one was stopped; and how many bands the
// cores and the other programs' running tasks leave room for.
#include <atomic>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/band_workers.h"
#include "platform/cpu_quota.h"
#include "platform/short_slice.h"

namespace {

std::atomic<int> runs[4];

void count_run(int band, int band_count, void*)
{
    EXPECT_EQ(band_count, 4);
    runs[band]++;
}

TEST(BandWorkers, ARestartedPoolRunsOnlyItsOwnJobsOncePerBand)
{
    for (int pool = 0; pool < 3; pool++) {
        SCOPED_TRACE(pool);
        for (auto& r : runs)
            r = 0;
        bands_start(4);
        // Workers of a new pool that took up the last job of the old one would
        // have run it by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto& r : runs)
            EXPECT_EQ(r, 0);
        bands_run(count_run, nullptr);
        bands_run(count_run, nullptr);
        bands_stop();
        for (auto& r : runs)
            EXPECT_EQ(r, 2);
    }
}

std::atomic<unsigned long long> slices[4];

void record_slice(int band, int, void*)
{
    slices[band] = slice_current();
}

TEST(BandWorkers, EveryBandRunsInShortSlices)
{
    unsigned long long reported = 0;
    std::thread probe([&] { reported = slice_current(); });
    probe.join();
    if (reported == 0)
        GTEST_SKIP() << "the system reports no slice per thread";
    bands_start(4);
    bands_run(record_slice, nullptr);
    bands_stop();
    for (int band = 0; band < 4; band++)
        EXPECT_EQ(slices[band], SLICE_NANOSECONDS) << "band " << band;
}

cpu_set_t bound_to[4];

void record_cores(int band, int, void*)
{
    CPU_ZERO(&bound_to[band]);
    sched_getaffinity(0, sizeof bound_to[band], &bound_to[band]);
}

// The k-th core of `set`, -1 past its last.
int nth_core(const cpu_set_t& set, int k)
{
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set) && k-- == 0)
            return cpu;
    return -1;
}

TEST(BandWorkers, BandsKeepACoreEachOnlyWhenAskedAndTheCoresSuffice)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const bool cores_suffice = CPU_COUNT(&allowed) >= 4;
    for (bool own_cores : {false, true}) {
        SCOPED_TRACE(own_cores);
        bands_start(4, own_cores);
        bands_run(record_cores, nullptr);
        bands_stop();
        EXPECT_TRUE(CPU_EQUAL(&bound_to[0], &allowed)) << "band 0, the caller, stays free";
        for (int band = 1; band < 4; band++) {
            if (own_cores && cores_suffice) {
                EXPECT_EQ(CPU_COUNT(&bound_to[band]), 1) << "band " << band;
                EXPECT_TRUE(CPU_ISSET(nth_core(allowed, band), &bound_to[band])) << "band " << band;
            } else {
                EXPECT_TRUE(CPU_EQUAL(&bound_to[band], &allowed)) << "band " << band;
            }
        }
        cpu_set_t after;
        ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
    }
}

TEST(BandWorkers, BandsKeepNoCoreWhenBoundCoresWouldBeShared)
{
    cpu_set_t allowed, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one core";
    CPU_ZERO(&two);
    CPU_SET(nth_core(allowed, 0), &two);
    CPU_SET(nth_core(allowed, 1), &two);
    // Four threads on two cores: bound, two of them would share a core for good.
    std::thread starter([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        bands_start(4, true);
        bands_run(record_cores, nullptr);
        bands_stop();
    });
    starter.join();
    for (int band = 0; band < 4; band++)
        EXPECT_TRUE(CPU_EQUAL(&bound_to[band], &two)) << "band " << band;
}

TEST(BandWorkers, BandsTakeTheCoresThatOtherProgramsLeaveFree)
{
    const unsigned long long big = 1920ull * 1080;
    struct case_ {
        unsigned cores, others;
        unsigned long long pixels;
        unsigned rows;
        int bands;
        unsigned quota = 0; // the cores a CPU quota allows, 0 for none
    } cases[] = {
        {15, 0, big, 1080, 14},  // one core orchestrates
        {15, 1, big, 1080, 13},
        {15, 8, big, 1080, 6},
        {15, 11, big, 1080, 3},  // from four free cores down, every thread reads
        {15, 12, big, 1080, 3},
        {15, 14, big, 1080, 1},
        {15, 40, big, 1080, 1},  // never none
        {4, 0, big, 1080, 3},
        {3, 0, big, 1080, 3},
        {2, 0, big, 1080, 2},
        {1, 0, big, 1080, 1},
        {0, 0, big, 1080, 1},    // the system cannot tell
        {200, 0, big, 1080, BANDS_MAX - 1},
        {15, 0, BANDS_MIN_PIXELS - 1, 1080, 1},
        {15, 0, BANDS_MIN_PIXELS, 1080, 14},
        {15, 0, big, 5, 5},      // never more bands than rows
        {15, 0, big, 0, 1},
        // A quota caps the free cores as fewer cores would.
        {15, 0, big, 1080, 1, 1}, // 0.1 CPU
        {15, 0, big, 1080, 2, 2}, // 1.5 CPUs
        {15, 0, big, 1080, 3, 4},
        {15, 0, big, 1080, 14, 15},
        {15, 0, big, 1080, 14, 16},
        {15, 12, big, 1080, 2, 2}, // the others leave fewer than the quota
        {15, 12, big, 1080, 3, 8},
        {15, 0, BANDS_MIN_PIXELS - 1, 1080, 1, 8},
        {15, 0, big, 3, 3, 8},
    };
    for (const case_& c : cases)
        EXPECT_EQ(bands_forCores(c.cores, c.others, c.pixels, c.rows, c.quota), c.bands)
            << c.cores << " cores, " << c.others << " others, " << c.pixels << " pixels, " << c.rows << " rows, "
            << c.quota << " cores of quota";
}

// A run of one frame reads no other program's tasks: every usable core gets
// a band, whatever runs beside it, as far as a CPU quota allows.
TEST(BandWorkers, ARunOfOneFrameTakesEveryUsableCore)
{
    if (std::getenv("QUILMAR_THREADS"))
        GTEST_SKIP() << "QUILMAR_THREADS sets the bands";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned cores = unsigned(CPU_COUNT(&set));
    if (long(cores) != sysconf(_SC_NPROCESSORS_ONLN))
        GTEST_SKIP() << "other programs are counted only where every core is usable";
    const unsigned long long big = 1920ull * 1080;
    EXPECT_EQ(bands_choose(big, 1080, 1),
              bands_forCores(cores, 0, big, 1080, quota_cores("/proc/self/cgroup", "/sys/fs/cgroup")));
    EXPECT_EQ(bands_choose(big, 3, 1), 3);
    EXPECT_EQ(bands_choose(BANDS_MIN_PIXELS - 1, 1080, 1), 1);
}

// Cores are kept only where the other programs' tasks were counted: not for a
// pool of one thread, a run of one frame or bands set by QUILMAR_THREADS.
TEST(BandWorkers, CoresAreKeptOnlyWhereOtherProgramsWereCounted)
{
    if (std::getenv("QUILMAR_THREADS"))
        GTEST_SKIP() << "QUILMAR_THREADS sets the bands";
    EXPECT_FALSE(bands_ownCores(1, 200));
    EXPECT_FALSE(bands_ownCores(15, 1));
    setenv("QUILMAR_THREADS", "4", 1);
    EXPECT_FALSE(bands_ownCores(15, 200));
    unsetenv("QUILMAR_THREADS");
}

} // namespace
