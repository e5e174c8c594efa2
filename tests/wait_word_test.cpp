// The word threads sleep on: a sleeper wakes at every bump, whether it went
// to sleep before or after it, and one that saw an old value does not sleep;
// a thread held between looking at the word and sleeping on it still wakes.
// A sleeper that is never woken fails its test rather than hanging it: it is
// left behind, its word static.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wait_word.h"

namespace {

// Waits until `ready` holds, for at most ten seconds; says whether it did.
template <class Ready>
bool within_seconds(Ready ready)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return ready();
}

// Joins the threads that ended; leaves the others behind.
void join_or_leave(std::vector<std::thread>& threads, bool ended)
{
    for (std::thread& t : threads)
        if (ended)
            t.join();
        else
            t.detach();
}

TEST(WaitWord, EverySleeperWakesAtABump)
{
    static wait_word w;
    static std::atomic<int> woken{0};
    const unsigned seen = word_seen(w);
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 4; i++)
        sleepers.emplace_back([seen] {
            while (word_seen(w) == seen)
                word_sleep(&w, seen);
            woken++;
        });
    EXPECT_TRUE(within_seconds([] { return w.sleepers.load() == 4; }));
    EXPECT_EQ(woken, 0);
    word_bump(&w);
    const bool all = within_seconds([] { return woken == 4; });
    EXPECT_TRUE(all) << woken << " of 4 woke";
    join_or_leave(sleepers, all);
    EXPECT_EQ(w.sleepers.load(), 0u);
}

TEST(WaitWord, ASleeperThatSawAnOldValueDoesNotSleep)
{
    static wait_word w;
    static std::atomic<bool> returned{false};
    const unsigned seen = word_seen(w);
    word_bump(&w);
    std::vector<std::thread> sleeper;
    sleeper.emplace_back([seen] {
        word_sleep(&w, seen);
        returned = true;
    });
    const bool ended = within_seconds([] { return returned.load(); });
    EXPECT_TRUE(ended);
    join_or_leave(sleeper, ended);
}

// A waiter held after it looked at what it waits for, while the bump comes
// and finds no sleeper, then sleeps with the value it saw: it must not sleep
// for good.
TEST(WaitWord, ABumpBetweenALookAndTheSleepIsNotLost)
{
    static wait_word w;
    static std::atomic<bool> looked{false}, bumped{false}, done{false};
    std::vector<std::thread> waiter;
    waiter.emplace_back([] {
        unsigned seen = word_seen(w);
        looked = true;
        EXPECT_TRUE(within_seconds([] { return bumped.load(); }));
        word_sleep(&w, seen);
        done = true;
    });
    EXPECT_TRUE(within_seconds([] { return looked.load(); }));
    EXPECT_EQ(w.sleepers.load(), 0u);
    word_bump(&w);
    bumped = true;
    const bool ended = within_seconds([] { return done.load(); });
    EXPECT_TRUE(ended);
    join_or_leave(waiter, ended);
}

} // namespace
