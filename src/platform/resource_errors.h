// Telling a failure for lack of the system's resources from one that says
// something about the file at hand.
#pragma once

#include <cerrno>

// Whether `error` (an errno value) says that the process or the system ran
// out of file descriptors or kernel memory: the same call may succeed later,
// so it says nothing about what was asked for.
inline bool resources_lacked(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}
