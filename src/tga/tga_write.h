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

// result_write in two halves, so that a result's commit may wait for the
// disk on another thread while the caller goes on: result_create writes the
// bytes to the hidden temporary, result_rename flushes and renames it and
// result_flushDirectory makes the rename durable. Up to
// RESULT_TEMPORARIES_MAX temporaries may be live at once, each removed by
// the signal guard.
enum { RESULT_TEMPORARIES_MAX = 8 };

// A result whose bytes are in its hidden temporary, neither flushed nor
// renamed: its descriptor, open, and its place among the guarded
// temporaries. `name` must stay valid until it is renamed or discarded.
struct result_pending {
    int fd = -1;
    int temporary = -1; // -1: none
    const char* name = nullptr;
    bool regular_only = false;
};

// The first half, on the thread that has the bytes: the checks of `name`,
// the temporary created and registered with the guard, its permission bits,
// the bytes `body` writes, and their writeback to the disk started. Returns
// 1 with *pending filled, or 0 with *failure filled and no temporary left
// (EMFILE when RESULT_TEMPORARIES_MAX are live).
int result_create(const char* name, result_body body, void* context, result_pending* pending,
                  canvas_unload_failure* failure, bool regular_only = false);

// The second half, on any thread: `flush` of the file, its close, the
// regular-file check of `regular_only`, and the rename over the name.
// Returns 1 with the new file in place, its directory not yet flushed, or 0
// with *failure filled and the temporary removed. *pending is emptied.
int result_rename(result_pending* pending, int (*flush)(int fd), canvas_unload_failure* failure);

// Flushes the directory of `name` with `flush`, so that the renames done in
// it last a power cut. Returns 1, or 0 with *failure filled, in_place set.
int result_flushDirectory(const char* name, int (*flush)(int fd), canvas_unload_failure* failure);

// Closes and removes a pending result's temporary; *pending is emptied.
void result_discard(result_pending* pending);

// canvasUnload's first half (result_create with the TGA file's bytes).
int canvasUnload_create(const char* name, const byte* alpha, result_pending* pending, canvas_unload_failure* failure,
                        bool regular_only = false);

// A test's seam: result_create calls `hold` (nullptr for none, the default)
// on the writing thread once the temporary file exists, while the guarded
// signals are still blocked there and before the handler counts the file as
// one to remove.
void result_holdAfterCreating(void (*hold)());

// A test's seam: result_rename calls `hold` (nullptr for none) on its
// thread before the file's flush.
void result_holdBeforeFlush(void (*hold)());

// Installs a handler on every signal whose default action ends the program,
// so that it removes a temporary output file being written and then ends the
// program by that same signal. A signal that is not at its default action at
// start-up (ignored by whoever started the program, or handled by a runtime)
// is left as it is. SIGPIPE is ignored: a log whose reader has gone fails to
// be written, and the run goes on and writes its result. An exceeded file size
// limit (SIGXFSZ, ignored too) is a failed write rather than a kill. Other
// threads may run while the result is written; whichever thread the signal
// comes to, every live temporary is removed. A signal that comes while a
// temporary comes into being or goes is passed on to the thread doing it,
// on which it is blocked until that step is done.
void canvasUnload_guardSignals();
