// Writing the result file.
#pragma once

#include "tga/tga.h"

// Writes the output header (tga_outputHeader, with alpha when `with_alpha`)
// to the open file descriptor `fd`; returns 1 when all 18 bytes were written,
// 0 otherwise. `name` is not used.
int fwrite_tgaheader(int fd, const char* name, bool with_alpha);

// Writes canvas as a TGA file `name`, a path relative to the current
// directory or absolute: 24 bits per pixel, or, when `alpha` is given (one
// byte per canvas pixel, canvas order), 32 bits with those alpha bytes after
// each pixel's blue, green and red. The bytes go to a new hidden temporary
// file .quilmar-XXXXXX.tmp in name's directory (the part of `name` up to its
// last '/'), which is flushed to disk and then renamed over `name`, so `name`
// is only ever replaced by a complete file; then that directory is flushed,
// so that the new name lasts a power cut.
//
// `name` is the directory entry itself: a symbolic link of that name is
// replaced by the new file, never written through, and its target is left
// alone. Anything else of that name that may not be written (access W_OK) is
// kept and the write fails. The new file has the permission bits of the
// regular file it replaces, or 0666 less the umask when there is none.
//
// Why canvasUnload returned 0.
struct canvas_unload_failure {
    int cause;     // the errno of the step that failed
    bool in_place; // only the directory's flush failed: the new file is in place
    // A library's own account of why it could not write, when it failed on
    // its own and not through a step with an errno; else nullptr.
    const char* message = nullptr;
};

// With `regular_only` (the file -o names), a `name` that leads to anything but
// a regular file (a directory, FIFO, socket or device, itself or through a
// symbolic link) is kept and the write fails, with EISDIR for a directory and
// EEXIST for the others: looked at before the temporary file is made and
// again just before the rename, so that a node that appeared meanwhile is
// not replaced either, short of one made in between those two system calls.
//
// Returns 1 when written and flushed. Returns 0 when any step fails, with
// its cause in failure->cause: the temporary file is then removed, and an
// existing `name` is left as it was, unless failure->in_place: then only the
// directory's flush failed and the new file is in place. *failure is filled
// either way, with {0, false} when written.
int canvasUnload(const char* name, const byte* alpha, canvas_unload_failure* failure, bool regular_only = false);

// canvasUnload with `flush` in the place of fsync, for the file and then for
// the directory; a test's way to make a flush fail or to watch the order.
int canvasUnload_with(const char* name, int (*flush)(int fd), const byte* alpha, canvas_unload_failure* failure,
                      bool regular_only = false);

// What `name` leads to when that exists and is no regular file, following
// symbolic links: "a directory", "a FIFO", "a socket", "a character device"
// or "a block device"; nullptr for a regular file, for nothing (a dangling
// link among it) and for a name that cannot be looked up. Opens nothing.
const char* canvasUnload_notRegular(const char* name);

// What a result file holds: writes it to the open descriptor `fd` (at its
// offset 0, by write or pwrite). Returns 1, or 0 with errno set, or with
// *message set to a library's account of its failure (static text).
typedef int (*result_body)(int fd, void* context, const char** message);

// canvasUnload for any file whose bytes `body` writes (given `context`):
// the same hidden temporary in name's directory, flushed with `flush`,
// renamed over `name` and the directory flushed, with the same guarantees
// and the same failure report (`regular_only` too); failure->message as
// body set it.
int result_write(const char* name, int (*flush)(int fd), result_body body, void* context,
                 canvas_unload_failure* failure, bool regular_only = false);

// A test's seam: result_write calls `hold` (nullptr for none, the default) on
// the writing thread once the temporary file exists, while the guarded
// signals are still blocked there and before the handler counts the file as
// one to remove.
void result_holdAfterCreating(void (*hold)());

// Installs a handler on every signal whose default action ends the program,
// so that it removes a temporary output file being written and then ends the
// program by that same signal. A signal that is not at its default action at
// start-up (ignored by whoever started the program, or handled by a runtime)
// is left as it is. SIGPIPE is ignored: a log whose reader has gone fails to
// be written, and the run goes on and writes its result. An exceeded file size
// limit (SIGXFSZ, ignored too) is a failed write rather than a kill. Other
// threads may run while the result is written; whichever thread the signal
// comes to, the temporary is removed.
void canvasUnload_guardSignals();
