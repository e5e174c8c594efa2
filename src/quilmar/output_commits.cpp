#include "quilmar/output_commits.h"

#include <cstring>
#include <system_error>
#include <unistd.h>

namespace {

using held_lock = std::unique_lock<std::mutex>;

std::size_t held_room(const output_commits& c)
{
    return COMMITS_HELD_BYTES - std::size_t(c.held_to - c.held_from);
}

void hold(output_commits& c, const char* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        c.held[(c.held_to + i) % COMMITS_HELD_BYTES] = bytes[i];
    c.held_to += n;
}

// Writes the held text up to `through` to standard output.
void release(output_commits& c, unsigned long long through)
{
    while (c.held_from < through) {
        const std::size_t at = std::size_t(c.held_from % COMMITS_HELD_BYTES);
        std::size_t n = COMMITS_HELD_BYTES - at;
        if (n > through - c.held_from)
            n = std::size_t(through - c.held_from);
        std::fwrite(c.held + at, 1, n, c.out);
        c.held_from += n;
    }
}

output_commit& waiting_at(output_commits& c, std::size_t k)
{
    return c.waiting[(c.first + k) % COMMITS_IN_FLIGHT];
}

// Commit k of the waiting ones failed with `failure`: the text before its
// line goes out, the rest is dropped, and every later temporary removed.
void fail(output_commits& c, std::size_t k, const canvas_unload_failure& failure)
{
    output_commit& e = waiting_at(c, k);
    release(c, e.lines_end);
    c.held_from = c.held_to;
    c.failed = true;
    c.failure = failure;
    c.failed_name = e.name;
    for (std::size_t j = k + 1; j < c.count; j++)
        result_discard(&waiting_at(c, j).pending);
    c.first = (c.first + c.count) % COMMITS_IN_FLIGHT;
    c.count = 0;
}

// Commits the oldest output waiting: its flush, its rename and its
// directory's flush, then reports it. Each output's directory is flushed
// before the next is renamed, as one write after the other would: were the
// flushes shared, a failed one would leave later outputs renamed over the
// files they replace, not known durable. Called with the lock held, at least
// one waiting; the lock is let go while the disk is waited for.
void commit_oldest(output_commits& c, held_lock& l)
{
    output_commit& e = waiting_at(c, 0);
    canvas_unload_failure failure{0, false, nullptr};
    l.unlock();
    const int ok = result_rename(&e.pending, c.flush, &failure)
        && result_flushDirectory(e.name, c.flush, &failure);
    l.lock();
    if (!ok) {
        fail(c, 0, failure);
        return;
    }
    std::memcpy(c.last, e.name, c.name_bytes);
    c.written++;
    c.first = (c.first + 1) % COMMITS_IN_FLIGHT;
    c.count--;
    // What the run printed after it comes before the next one's line.
    release(c, c.count > 0 ? waiting_at(c, 0).lines_end : c.held_to);
}

void run_flusher(output_commits* c)
{
    held_lock l(c->lock);
    for (;;) {
        c->changed.wait(l, [c] { return c->count > 0 || c->stopping; });
        if (c->count == 0)
            return;
        commit_oldest(*c, l);
        c->changed.notify_all();
    }
}

// Standard output while the commits run: text goes out at once while no
// output waits, and is held while one does. Failures of the real stream set
// its own error indicator.
ssize_t write_held(void* cookie, const char* bytes, std::size_t n)
{
    output_commits& c = *static_cast<output_commits*>(cookie);
    held_lock l(c.lock);
    c.changed.wait(l, [&c, n] { return c.failed || c.count == 0 || held_room(c) >= n; });
    if (c.failed)
        return ssize_t(n);
    if (c.count == 0)
        std::fwrite(bytes, 1, n, c.out);
    else
        hold(c, bytes, n);
    return ssize_t(n);
}

bool start_flusher(output_commits* c)
{
    try {
        c->flusher = std::thread(run_flusher, c);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace

void commits_start(output_commits* c, char* names, std::size_t name_bytes, int (*flush)(int fd))
{
    for (std::size_t k = 0; k < COMMITS_IN_FLIGHT; k++)
        c->waiting[k].name = names + k * name_bytes;
    c->last = names + COMMITS_IN_FLIGHT * name_bytes;
    c->name_bytes = name_bytes;
    c->flush = flush;
    c->first = c->count = 0;
    c->held_from = c->held_to = 0;
    c->failed = c->stopping = false;
    c->failed_name = nullptr;
    c->written = 0;
    c->out = stdout;
    std::fflush(stdout);
    c->holder = fopencookie(c, "w", cookie_io_functions_t{nullptr, write_held, nullptr, nullptr});
    if (c->holder == nullptr)
        return;
    // Unbuffered, each call of printf or fwrite comes to write_held whole
    // and in order with the outputs counted in.
    setvbuf(c->holder, nullptr, _IONBF, 0);
    if (!start_flusher(c)) {
        std::fclose(c->holder);
        c->holder = nullptr;
        return;
    }
    stdout = c->holder;
}

bool commits_submit(output_commits* c, result_pending* pending, const char* name, const char* line)
{
    const std::size_t line_bytes = std::strlen(line);
    held_lock l(c->lock);
    c->changed.wait(l, [c, line_bytes] {
        return c->failed || (c->count < COMMITS_IN_FLIGHT && (c->count == 0 || held_room(*c) >= line_bytes));
    });
    if (c->failed) {
        l.unlock();
        result_discard(pending);
        return false;
    }
    output_commit& e = waiting_at(*c, c->count);
    std::memcpy(e.name, name, std::strlen(name) + 1);
    e.pending = *pending;
    e.pending.name = e.name;
    *pending = result_pending{};
    e.lines_end = c->held_to;
    hold(*c, line, line_bytes);
    c->count++;
    if (c->holder == nullptr) {
        commit_oldest(*c, l);
        return !c->failed;
    }
    c->changed.notify_all();
    return true;
}

bool commits_settle(output_commits* c)
{
    held_lock l(c->lock);
    c->changed.wait(l, [c] { return c->failed || c->count == 0; });
    return !c->failed;
}

bool commits_release(void* commits)
{
    output_commits* c = static_cast<output_commits*>(commits);
    {
        held_lock l(c->lock);
        if (c->count == 0)
            return false;
    }
    commits_settle(c);
    return true;
}

bool commits_failed(output_commits* c, const char** name, canvas_unload_failure* failure)
{
    held_lock l(c->lock);
    *name = c->failed_name;
    *failure = c->failure;
    return c->failed;
}

void commits_stop(output_commits* c)
{
    commits_settle(c);
    if (c->holder != nullptr) {
        {
            held_lock l(c->lock);
            c->stopping = true;
        }
        c->changed.notify_all();
        c->flusher.join();
        stdout = c->out;
        std::fclose(c->holder);
        c->holder = nullptr;
    }
}
