// The band pool: every job runs exactly once per band, also in a pool that is
// started again after an earlier one was stopped.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/band_workers.h"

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

} // namespace
