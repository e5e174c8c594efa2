// Opening a file for reading only when it is a regular file.
#pragma once

#include <cstdint>

#include "platform/file_watch.h"

// Opens `name` read-only and returns its file descriptor when it is a regular
// file, with its size in *size, and with `version` the file's version as it
// was opened. Returns -1 when it cannot be opened or is no regular file (a
// FIFO or device is never waited on); errno is then the cause, or 0 for a
// file that is no regular file.
int open_regular(const char* name, std::uint64_t* size, file_version* version = nullptr);
