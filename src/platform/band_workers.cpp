#include "platform/band_workers.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

static std::vector<std::thread> workers;
static std::mutex lock;
static std::condition_variable wake, finished;
static band_job current_job;
static void* current_context;
static unsigned long generation;
static int pending;
static bool stopping;
static int band_total = 1;

static void worker_main(int band, unsigned long seen)
{
    for (;;) {
        band_job job;
        void* context;
        {
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [&] { return stopping || generation != seen; });
            if (stopping)
                return;
            seen = generation;
            job = current_job;
            context = current_context;
        }
        job(band, band_total, context);
        std::lock_guard<std::mutex> hold(lock);
        if (--pending == 0)
            finished.notify_one();
    }
}

void bands_start(int count)
{
    band_total = count < 1 ? 1 : count;
    stopping = false;
    for (int band = 1; band < band_total; band++)
        workers.emplace_back(worker_main, band, generation);
}

int bands_count()
{
    return band_total;
}

void bands_run(band_job job, void* context)
{
    if (band_total > 1) {
        std::lock_guard<std::mutex> hold(lock);
        current_job = job;
        current_context = context;
        pending = band_total - 1;
        generation++;
        wake.notify_all();
    }
    job(0, band_total, context);
    if (band_total > 1) {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [] { return pending == 0; });
    }
}

void bands_stop()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        wake.notify_all();
    }
    for (std::thread& t : workers)
        t.join();
    workers.clear();
    band_total = 1;
}

int bands_choose(unsigned long long pixels, unsigned rows)
{
    int count = 0;
    if (const char* forced = std::getenv("QUILMAR_THREADS")) {
        char* end;
        long value = std::strtol(forced, &end, 10);
        if (*forced && !*end && value >= 1 && value <= 64)
            count = int(value);
    }
    if (count == 0) {
        if (pixels < 65536)
            return 1;
        unsigned cores = std::thread::hardware_concurrency();
        count = cores == 0 ? 1 : cores > 8 ? 8 : int(cores);
    }
    if (rows < unsigned(count))
        count = rows == 0 ? 1 : int(rows);
    return count;
}

void band_rows(int band, int band_count, unsigned height, unsigned* y0, unsigned* y1)
{
    *y0 = unsigned(std::uint64_t(height) * unsigned(band) / unsigned(band_count));
    *y1 = unsigned(std::uint64_t(height) * unsigned(band + 1) / unsigned(band_count));
}
