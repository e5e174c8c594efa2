// Writing the result file.
#pragma once

#include "tga/tga.h"

// Writes the output header (tga_outputHeader, with alpha when `with_alpha`)
// to the open file descriptor `fd`; returns 1 when all 18 bytes were written,
// 0 otherwise. `name` is not used.
int fwrite_tgaheader(int fd, const char* name, bool with_alpha);

// Writes canvas as a TGA file `name` in the current directory: 24 bits per
// pixel, or, when `alpha` is given (one byte per canvas pixel, canvas order),
// 32 bits with those alpha bytes after each pixel's blue, green and red. The bytes go to
// a new hidden temporary file beside it, which is flushed to disk and then
// renamed over `name`, so `name` is only ever replaced by a complete file.
// Returns 1 when written. Returns 0 when `name` exists and may not be written,
// or when any step fails; the temporary file is then removed, an existing
// `name` is left as it was, and canvasUnload_errno holds the cause.
int canvasUnload(const char* name, const byte* alpha);

extern int canvasUnload_errno;

// Installs handlers so that SIGINT, SIGTERM, SIGHUP and SIGQUIT remove a
// temporary output file being written before the program ends, and makes an
// exceeded file size limit a failed write rather than a kill. Of the four, a
// signal that is ignored at start-up is left ignored.
void canvasUnload_guardSignals();
