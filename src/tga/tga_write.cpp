#include "tga/tga_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_write.h"
#include "tga/tga.h"

static const char TEMPORARY_NAME[] = ".quilmar-XXXXXX.tmp";

// Where a temporary file stands, as the handler sees it.
enum temporary_phase : int {
    NO_TEMPORARY,
    // A thread has the guarded signals blocked while the file comes into
    // being or goes; whether it exists is known to that thread alone.
    TEMPORARY_CHANGING,
    TEMPORARY_LIVE,
};

// One temporary file the handler removes. Several are live at once when
// results are committed while the next ones are written: one thread creates
// a file and writes it, another may flush and rename it.
struct guarded_temporary {
    // The file's path while it exists (TEMPORARY_LIVE), in the directory of
    // the output; the handler unlinks it. Written by the creating thread
    // alone, before the phase says the file is live.
    char path[PATH_MAX + sizeof TEMPORARY_NAME];
    // The thread that changes the phase, stored before the phase becomes
    // TEMPORARY_CHANGING; the handler reads it only in that phase.
    std::atomic<pthread_t> changer;
    std::atomic<int> phase;
    // Taken by result_create before anything else, given back once the
    // phase is NO_TEMPORARY again.
    std::atomic<bool> taken;
};

// The signal guard's state. Static storage, because the signal handler must
// reach it and a handler is given nothing but the signal's number. The
// handler may run on any thread whose mask lets the signal in: a band thread
// that computes the rows while they are written takes a signal the writer
// has blocked.
static struct {
    guarded_temporary temporaries[RESULT_TEMPORARIES_MAX];
    // The signals that canvasUnload_guardSignals took over, blocked while
    // a temporary file comes into being and goes.
    sigset_t guarded;
} signal_guard;
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the phase");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the handler reads the changer");

static void (*held_after_creating)() = nullptr;
static void (*held_before_flush)() = nullptr;

void result_holdAfterCreating(void (*hold)())
{
    held_after_creating = hold;
}

void result_holdBeforeFlush(void (*hold)())
{
    held_before_flush = hold;
}

// Signals whose default action ends the process, besides the real-time
// signals. SIGKILL and SIGSTOP cannot be caught; SIGPIPE and SIGXFSZ are
// ignored instead.
static const int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

static void remove_and_die(int signo)
{
    for (guarded_temporary& t : signal_guard.temporaries) {
        if (t.phase.load(std::memory_order_acquire) == TEMPORARY_CHANGING
            && !pthread_equal(pthread_self(), t.changer.load(std::memory_order_relaxed))) {
            // Pending on the changer, the signal is taken once the file's
            // step is done and the phase tells whether there is a file to
            // remove; that thread then looks at every temporary again.
            pthread_kill(t.changer.load(std::memory_order_relaxed), signo);
            return;
        }
    }
    for (guarded_temporary& t : signal_guard.temporaries)
        if (t.phase.load(std::memory_order_acquire) == TEMPORARY_LIVE)
            unlink(t.path);
    signal(signo, SIG_DFL);
    raise(signo);
}

static void guard(int signo, const struct sigaction& sa)
{
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    if (sigaction(signo, &sa, nullptr) == 0)
        sigaddset(&signal_guard.guarded, signo);
}

void canvasUnload_guardSignals()
{
    sigemptyset(&signal_guard.guarded);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_and_die;
    sigemptyset(&sa.sa_mask);
    for (int signo : ending_signals)
        sigaddset(&sa.sa_mask, signo);
    for (int signo : ending_signals)
        guard(signo, sa);
#ifdef SIGRTMIN
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++)
        guard(signo, sa);
#endif
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

static int write_all(int fd, const byte* data, unsigned long long length)
{
    return fd_writeAll(fd, data, length);
}

int fwrite_tgaheader(int fd, const char*, bool with_alpha)
{
    byte raw[TGA_HEADER_SIZE];
    tga_outputHeader(raw, canvas_tgah.Width, canvas_tgah.Height, with_alpha);
    return write_all(fd, raw, TGA_HEADER_SIZE);
}

// Pixels interleaved with their alpha per write. The block is part of the
// program image, so writing the result allocates nothing that could fail.
constexpr std::uint64_t BLOCK_PIXELS = 32768;
static byte block[4 * BLOCK_PIXELS];

// The canvas pixels as stored: 3 bytes each, or with `alpha` 4, interleaved
// a block at a time.
static int write_pixels(int fd, const byte* alpha)
{
    if (!alpha)
        return write_all(fd, canvas, 3 * canvas_pixels());
    for (std::uint64_t at = 0, n = canvas_pixels(); at < n; at += BLOCK_PIXELS) {
        std::uint64_t count = n - at < BLOCK_PIXELS ? n - at : BLOCK_PIXELS;
        for (std::uint64_t i = 0; i < count; i++) {
            std::memcpy(&block[4 * i], canvas + 3 * (at + i), 3);
            block[4 * i + 3] = alpha[at + i];
        }
        if (!write_all(fd, block, 4 * count))
            return 0;
    }
    return 1;
}

// The permission bits for the new file: those of the regular file `name`
// replaces, else 0666 less the umask, as a newly created file gets them.
// The set-user-ID, set-group-ID and sticky bits are not carried over: they
// are meant for programs and directories, and an image is neither.
static mode_t new_mode(const struct stat* existing)
{
    if (existing != nullptr && S_ISREG(existing->st_mode))
        return existing->st_mode & 0777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

int canvasUnload(const char* name, const byte* alpha, canvas_unload_failure* failure, bool regular_only)
{
    return canvasUnload_with(name, fsync, alpha, failure, regular_only);
}

const char* canvasUnload_notRegular(const char* name)
{
    struct stat st;
    if (stat(name, &st) != 0 || S_ISREG(st.st_mode))
        return nullptr;
    return S_ISDIR(st.st_mode) ? "a directory"
        : S_ISFIFO(st.st_mode) ? "a FIFO"
        : S_ISSOCK(st.st_mode) ? "a socket"
        : S_ISCHR(st.st_mode)  ? "a character device"
        : S_ISBLK(st.st_mode)  ? "a block device"
                               : "no regular file";
}

// The cause of a failed write to `name` when it leads to no regular file
// and must (`regular_only`); 0 otherwise.
static int not_regular_cause(const char* name, bool regular_only)
{
    struct stat st;
    if (!regular_only || stat(name, &st) != 0 || S_ISREG(st.st_mode))
        return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
}

// The length of the directory part of `name`, up to and including its last
// '/'; 0 for a name in the current directory. Measured, not copied: writing
// the result allocates nothing.
static std::size_t directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? std::size_t(slash - name + 1) : 0;
}

// The TGA file's bytes: its header, then the canvas pixels.
struct tga_body {
    const char* name;
    const byte* alpha;
};

static int write_tga(int fd, void* context, const char**)
{
    const tga_body& body = *static_cast<const tga_body*>(context);
    return fwrite_tgaheader(fd, body.name, body.alpha != nullptr) && write_pixels(fd, body.alpha);
}

int canvasUnload_with(const char* name, int (*flush)(int fd), const byte* alpha, canvas_unload_failure* failure,
                      bool regular_only)
{
    tga_body body = {name, alpha};
    return result_write(name, flush, write_tga, &body, failure, regular_only);
}

int canvasUnload_create(const char* name, const byte* alpha, result_pending* pending, canvas_unload_failure* failure,
                        bool regular_only)
{
    tga_body body = {name, alpha};
    return result_create(name, write_tga, &body, pending, failure, regular_only);
}

// Blocks the guarded signals on this thread and tells the handler that
// this thread is changing `t`; *old receives the mask before.
static void begin_change(guarded_temporary& t, sigset_t* old)
{
    pthread_sigmask(SIG_BLOCK, &signal_guard.guarded, old);
    t.changer.store(pthread_self(), std::memory_order_relaxed);
    t.phase.store(TEMPORARY_CHANGING, std::memory_order_release);
}

static void end_change(guarded_temporary& t, temporary_phase phase, const sigset_t& old)
{
    t.phase.store(phase, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A temporary that no result holds, taken for the caller; nullptr when all
// are held.
static guarded_temporary* take_temporary()
{
    for (guarded_temporary& t : signal_guard.temporaries) {
        bool free = false;
        if (t.taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            return &t;
    }
    return nullptr;
}

static int index_of(const guarded_temporary& t)
{
    return int(&t - signal_guard.temporaries);
}

int result_create(const char* name, result_body body, void* context, result_pending* pending,
                  canvas_unload_failure* failure, bool regular_only)
{
    *failure = {0, false, nullptr};
    *pending = result_pending{};
    const std::size_t directory = directory_length(name);
    if (directory + sizeof TEMPORARY_NAME > sizeof signal_guard.temporaries[0].path) {
        failure->cause = ENAMETOOLONG;
        return 0;
    }
    struct stat existing;
    const bool exists = lstat(name, &existing) == 0;
    if (exists && !S_ISLNK(existing.st_mode) && access(name, W_OK) != 0) {
        failure->cause = errno;
        return 0;
    }
    if (int cause = not_regular_cause(name, regular_only)) {
        failure->cause = cause;
        return 0;
    }
    guarded_temporary* taken = take_temporary();
    if (taken == nullptr) {
        failure->cause = EMFILE;
        return 0;
    }
    guarded_temporary& t = *taken;
    sigset_t old;
    // The name must be known to the handler before the file exists.
    begin_change(t, &old);
    std::memcpy(t.path, name, directory);
    std::memcpy(t.path + directory, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    int fd = mkostemps(t.path, 4, O_CLOEXEC);
    if (fd < 0) {
        failure->cause = errno;
        end_change(t, NO_TEMPORARY, old);
        t.taken.store(false, std::memory_order_release);
        return 0;
    }
    if (held_after_creating != nullptr)
        held_after_creating();
    end_change(t, TEMPORARY_LIVE, old);

    errno = 0;
    int ok = fchmod(fd, new_mode(exists ? &existing : nullptr)) == 0 && body(fd, context, &failure->message);
    if (!ok) {
        failure->cause = errno;
        close(fd);
        *pending = {-1, index_of(t), name, regular_only};
        result_discard(pending);
        return 0;
    }
    // The disk may take the bytes while the caller goes on; the flush of
    // the commit then waits for less.
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    *pending = {fd, index_of(t), name, regular_only};
    return 1;
}

void result_discard(result_pending* pending)
{
    if (pending->temporary < 0)
        return;
    guarded_temporary& t = signal_guard.temporaries[pending->temporary];
    if (pending->fd >= 0)
        close(pending->fd);
    sigset_t old;
    begin_change(t, &old);
    unlink(t.path);
    end_change(t, NO_TEMPORARY, old);
    t.taken.store(false, std::memory_order_release);
    *pending = result_pending{};
}

int result_rename(result_pending* pending, int (*flush)(int fd), canvas_unload_failure* failure)
{
    *failure = {0, false, nullptr};
    guarded_temporary& t = signal_guard.temporaries[pending->temporary];
    if (held_before_flush != nullptr)
        held_before_flush();
    errno = 0;
    int ok = flush(pending->fd) == 0;
    int saved = errno;
    if (close(pending->fd) != 0 && ok) {
        ok = 0;
        saved = errno;
    }
    pending->fd = -1;
    sigset_t old;
    begin_change(t, &old);
    if (ok && (saved = not_regular_cause(pending->name, pending->regular_only)) != 0)
        ok = 0;
    if (ok && std::rename(t.path, pending->name) != 0) {
        ok = 0;
        saved = errno;
    }
    if (!ok)
        unlink(t.path);
    end_change(t, NO_TEMPORARY, old);
    t.taken.store(false, std::memory_order_release);
    *pending = result_pending{};
    if (!ok)
        failure->cause = saved;
    return ok;
}

int result_flushDirectory(const char* name, int (*flush)(int fd), canvas_unload_failure* failure)
{
    *failure = {0, false, nullptr};
    const std::size_t directory = directory_length(name);
    char path[sizeof signal_guard.temporaries[0].path] = ".";
    if (directory > 0) {
        std::memcpy(path, name, directory);
        path[directory] = 0;
    }
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && flush(dir) == 0;
    if (!ok)
        *failure = {errno, true, nullptr};
    if (dir >= 0)
        close(dir);
    return ok;
}

int result_write(const char* name, int (*flush)(int fd), result_body body, void* context,
                 canvas_unload_failure* failure, bool regular_only)
{
    result_pending pending;
    return result_create(name, body, context, &pending, failure, regular_only)
        && result_rename(&pending, flush, failure) && result_flushDirectory(name, flush, failure);
}
