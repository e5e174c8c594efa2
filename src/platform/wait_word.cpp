#include "platform/wait_word.h"

#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// The sleepers count and the value are both changed with sequentially
// consistent operations: either the bump sees a sleeper, and wakes it, or the
// sleeper's count comes after the bump in their order, and the kernel then
// finds the value moved and does not let it sleep.
void word_bump(wait_word* w)
{
    w->value.fetch_add(1, std::memory_order_seq_cst);
    if (w->sleepers.load(std::memory_order_seq_cst) == 0)
        return;
#if defined(__linux__) && defined(SYS_futex)
    syscall(SYS_futex, &w->value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    w->value.notify_all();
#endif
}

void word_sleep(wait_word* w, unsigned seen)
{
    w->sleepers.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__) && defined(SYS_futex)
    static_assert(sizeof(std::atomic<unsigned>) == sizeof(int), "a futex is one int");
    syscall(SYS_futex, &w->value, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
    w->value.wait(seen, std::memory_order_seq_cst);
#endif
    w->sleepers.fetch_sub(1, std::memory_order_relaxed);
}
