#include "platform/read_lease.h"

#include <fcntl.h>

bool lease_take(int fd)
{
#if defined(F_SETLEASE) && defined(F_GETLEASE)
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return false;
    // Taking the lease makes this process the one that a break signals
    // (SIGIO, which would end it); with no owner the break waits all the same.
    if (fcntl(fd, F_SETOWN, 0) == 0)
        return true;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
#else
    (void)fd;
    return false;
#endif
}

bool lease_unbroken(int fd)
{
#if defined(F_SETLEASE) && defined(F_GETLEASE)
    // A lease being broken reports what it is to become, here no lease.
    return fcntl(fd, F_GETLEASE) == F_RDLCK;
#else
    (void)fd;
    return false;
#endif
}
