/*
 * Writes terminal escapes through stdio, flushed because no newline follows.
 */
#include "platform/console.h"

#include <cstdio>
#include <unistd.h>

void clrscr()
{
    if (isatty(STDOUT_FILENO)) {
        std::fputs("\033[H\033[2J", stdout);
        std::fflush(stdout);
    }
}
