// A counter that threads sleep on until it moves. A waiter goes to sleep at
// once rather than polling: on a machine whose cores the program shares, a
// thread that polls takes a core from one that has work, and the standard
// library's wait polls and yields before it sleeps. A bump makes a system
// call only while some thread sleeps on the word.
#pragma once

#include <atomic>

struct wait_word {
    alignas(64) std::atomic<unsigned> value{0};
    std::atomic<unsigned> sleepers{0}; // threads in word_sleep
};

inline unsigned word_seen(const wait_word& w)
{
    return w.value.load(std::memory_order_acquire);
}

// Moves the word on and wakes every thread sleeping on it. What the caller
// stored before is seen by a thread that sees the new value.
void word_bump(wait_word* w);

// Sleeps until the word's value is no longer `seen`; may return early, so the
// caller looks again at what it waits for, with the value it saw before.
void word_sleep(wait_word* w, unsigned seen);
