#include "platform/read_lease.h"

#include <csignal>
#include <fcntl.h>

bool lease_take(int fd)
{
#if defined(F_SETLEASE) && defined(F_GETLEASE) && defined(F_SETSIG)
    // Taking a lease makes this process its owner, whom a break signals;
    // the signal is named first, so that no break ever sends SIGIO, whose
    // default action ends the process.
    return fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
#else
    (void)fd;
    return false;
#endif
}

bool lease_unbroken(int fd)
{
#if defined(F_SETLEASE) && defined(F_GETLEASE) && defined(F_SETSIG)
    // A lease being broken reports what it is to become, here no lease.
    return fcntl(fd, F_GETLEASE) == F_RDLCK;
#else
    (void)fd;
    return false;
#endif
}
