#include "platform/closing_fds.h"

#include <algorithm>
#include <unistd.h>

void fds_closeLater(fds_to_close* held, int fd)
{
    if (fd < 0)
        return;
    held->fds[held->count++] = fd;
    if (held->count == FDS_HELD_MAX)
        fds_closeAll(held);
}

bool fds_closeAll(fds_to_close* held)
{
    if (held->count == 0)
        return false;
    int* const fds = held->fds;
    const int n = held->count;
    std::sort(fds, fds + n);
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && fds[j] == fds[j - 1] + 1)
            j++;
        // Every descriptor of the range is held here, so the call closes no
        // other; without close_range (before Linux 5.9) each is closed in turn.
        if (j - i == 1 || close_range(unsigned(fds[i]), unsigned(fds[j - 1]), 0) != 0)
            for (int k = i; k < j; k++)
                close(fds[k]);
        i = j;
    }
    held->count = 0;
    return true;
}
