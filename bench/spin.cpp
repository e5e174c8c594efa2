// bench_spin: a busy loop, the load that bench/run's busy table runs beside
// quilmar.
//
//   bench_spin
//
// Spins on one core until it is killed, or until the process that started it
// ends, so that no loop outlives an interrupted benchmark. It never makes a
// system call while it spins: it is runnable all the time.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main()
{
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        return 1;
    volatile unsigned long spins = 0;
    for (;;)
        spins = spins + 1;
}
