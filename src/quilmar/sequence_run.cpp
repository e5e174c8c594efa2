#include "quilmar/sequence_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/band_workers.h"
#include "quilmar/frame_pass.h"
#include "quilmar/frame_run.h"
#include "quilmar/options.h"
#include "quilmar/output_commits.h"
#include "quilmar/result_write.h"
#include "sums/average.h"
#include "tga/tga_info.h"

namespace {

// Logs the listed frames [from, to), which the shutter leaves out.
void log_shut(const frame_list& names, std::size_t from, std::size_t to, frame_log* log)
{
    for (std::size_t i = from; i < to && !log_stopped(log); i++) {
        log_entry e = {int(i) + 1, names[i], false, 0, frame_layout{}, FRAME_TAKEN};
        e.shut = true;
        log_frame(log, e);
    }
}

// Prints "frames A-B" (1-based) for listed frames [from, to), or "frame A".
void print_range(const char* before, std::size_t from, std::size_t to)
{
    if (to - from == 1)
        std::printf("%sframe %zu", before, from + 1);
    else
        std::printf("%sframes %zu-%zu", before, from + 1, to);
}

// The outputs a run has written, and the name of the last, once its
// commits have stopped; and those it did not write.
struct sequence_tally {
    std::size_t written = 0, unwritten = 0;
    const char* last = nullptr;
};

// What a step of a sequence comes to: the run goes on, it ended having said
// why, or a commit failed and the run ends with that commit's report.
enum sequence_step { RUN_ON = 0, RUN_ENDED = -1, COMMIT_FAILED = -2 };

// What a sequence run has while it runs: its commits, and the outputs it
// found it had nothing to write for.
struct sequence_state {
    output_commits* commits;
    std::size_t unwritten = 0;
};

// Once the frames of output `name`, listed frames [from, to), are in the
// sums: writes its bytes and hands it to the commits, or says that it has
// none averaged. Ends the run, having said why and stopped the bands, when
// its bytes could not be written.
sequence_step finish_output(const char* name, std::size_t from, std::size_t to, const output_choice& choice,
                            sequence_state* s)
{
    const int averaged = average_counted();
    if (averaged == 0) {
        std::printf("%s not written: ", tga_printableName(name));
        if (to - from == 1)
            std::printf("frame %zu not averaged.\n", from + 1);
        else
            std::printf("no frame of %zu-%zu averaged.\n", from + 1, to);
        s->unwritten++;
        return RUN_ON;
    }
    canvas_unload_failure failure;
    result_pending pending;
    const bool ok = result_finishAndCreate(name, choice, &pending, &failure, true, true);
    // The filters' messages end no line.
    if (arg_bilinear || arg_trilinear || arg_gray)
        std::printf("\n");
    if (!ok) {
        if (!commits_settle(s->commits))
            return COMMIT_FAILED;
        bands_stop();
        report_unwritten(name, failure);
        return RUN_ENDED;
    }
    char line[LOG_TEXT_BYTES];
    if (to - from == 1)
        std::snprintf(line, sizeof line, "%s created: frame %zu, %d averaged.\n", tga_printableName(name), from + 1,
                      averaged);
    else
        std::snprintf(line, sizeof line, "%s created: frames %zu-%zu, %d averaged.\n", tga_printableName(name),
                      from + 1, to, averaged);
    return commits_submit(s->commits, &pending, name, line) ? RUN_ON : COMMIT_FAILED;
}

// Once the pass's log is finished and its reader stopped: whether the run
// ends there, the outputs before committed and reported first.
sequence_step ended_early(frame_pass* pass, const unopened_frame& unopened, const char* name,
                          output_commits* commits)
{
    if (!pass_ending(pass, unopened))
        return RUN_ON;
    if (!commits_settle(commits))
        return COMMIT_FAILED;
    pass_endedEarly(pass, unopened, name);
    return RUN_ENDED;
}

// The end of a run that made every output: the count of files, of the
// outputs written and not, and the lines of the frames skipped.
int close_run(const frame_pass* pass, const sequence_tally& t, std::size_t png_left_out)
{
    bands_stop();
    const run_tally& tally = pass->log.tally;
    std::printf("\n%d files.\n\n", tally.listed);
    std::printf("%zu %s written, %zu not written.\n", t.written, t.written == 1 ? "output" : "outputs", t.unwritten);
    tally_printAnyLine(tally);
    tally_printSkippedLine(tally);
    tally_printPngLine(png_left_out);
    return t.written > 0 ? 0 : 1;
}

int end_early(const sequence_tally& t)
{
    if (t.written == 0)
        std::printf("No output was written.\n");
    else
        std::printf("%zu %s written, the last %s.\n", t.written, t.written == 1 ? "output" : "outputs",
                    tga_printableName(t.last));
    return 1;
}

// The commits of the run: static for their size alone.
output_commits the_commits;

// Each block in turn: its frames inside the shutter read into the sums
// cleared for it, then its output.
sequence_step group_process(const frame_list& names, const sequence_plan& plan, const output_choice& choice,
                            frame_pass* pass, char* name, sequence_state* s)
{
    // The read-ahead asks for the frames after each frame read: under a
    // shutter, it would read the frames left out.
    const bool ask_ahead = plan.open == plan.group;
    const std::size_t blocks = sequence_blocks(plan, names.size());
    for (std::size_t b = 0; b < blocks; b++) {
        const sequence_block k = sequence_blockOf(plan, b, names.size());
        log_shut(names, k.first, k.open_first, &pass->log);
        const unopened_frame unopened = read_frames(names, k.open_first, k.open_end, pass, ask_ahead);
        if (!unopened.name)
            log_shut(names, k.open_end, k.end, &pass->log);
        log_finish(&pass->log);
        frames_stop(pass->reader);
        sequence_name(plan.pattern, b + 1, name);
        if (const sequence_step ended = ended_early(pass, unopened, name, s->commits))
            return ended;
        if (k.open_first == k.open_end) {
            std::printf("%s not written: the shutter opens on none of ", tga_printableName(name));
            print_range("", k.first, k.end);
            std::printf(".\n");
            s->unwritten++;
        } else if (const sequence_step ended = finish_output(name, k.open_first, k.open_end, choice, s)) {
            return ended;
        }
        average_reset();
    }
    return commits_settle(s->commits) ? RUN_ON : COMMIT_FAILED;
}

// What a window keeps of each frame it holds, from its line on until it
// has been taken back: whether it was averaged, and as which version of its
// file.
struct window_frame {
    file_version opened;
    bool averaged;
};

// The frames of the window and the one before it, by listed frame modulo
// `size`.
struct window_ring {
    window_frame* frames;
    std::size_t size;
};

void window_logged(void* context, const log_entry& e, bool averaged)
{
    window_ring& w = *static_cast<window_ring*>(context);
    w.frames[std::size_t(e.no - 1) % w.size] = {e.opened, averaged};
}

// A take-back of a frame that has left the window.
struct window_takeBack {
    const char* name = nullptr; // the frame; nullptr: none
    int cause = 0;              // it could not be opened for lack of resources
    bool submitted = false;     // the reader has it, as frame `number`
    unsigned number = 0;
};

// Opens `name` again and, when it is the very version that was added,
// uncounts it and hands it to the reader to be taken back whole. Returns
// whether it did.
bool submit_takeBack(frame_pass* pass, const char* name, const window_frame& added, window_takeBack* back)
{
    static image_found found; // its head is larger than a stack frame should be
    back->name = name;
    const image_outcome outcome = pass_load(pass, name, &found);
    if (outcome == IMAGE_UNOPENED) {
        back->cause = found.cause;
        return false;
    }
    if (outcome != IMAGE_ACCEPTED)
        return false;
    if (!same_version(found.file.opened, added.opened)) {
        close(found.file.fd);
        return false;
    }
    found.file.layout.take_back = true;
    average_uncount(found.file.layout);
    back->number = frames_submit(pass->reader, found.file);
    back->submitted = true;
    return true;
}

// Ends the run at output `name`, whose window could not take back the frame
// `back` names: that frame could not be opened again, or was no longer the
// version added.
sequence_step report_lost(const window_takeBack& back, const char* name)
{
    bands_stop();
    std::printf("\n");
    if (back.cause) {
        report_unopened(back.name, back.cause, name);
    } else {
        // Each printable name is good until the next.
        std::printf("%s changed between its add and its take-back: ", tga_printableName(back.name));
        std::printf("%s was not written.\n", tga_printableName(name));
    }
    return RUN_ENDED;
}

// Output after output: the frame that leaves the window taken back, the
// frame that enters it added, and the output finished from the sums as
// they stand, which finishing leaves as they are.
sequence_step window_process(const frame_list& names, const sequence_plan& plan, const output_choice& choice,
                             frame_pass* pass, char* name, sequence_state* s)
{
    const std::size_t m = names.size();
    window_ring ring = {nullptr, plan.window + std::size_t(1) < m ? plan.window + std::size_t(1) : m > 0 ? m : 1};
    ring.frames = static_cast<window_frame*>(std::calloc(ring.size, sizeof(window_frame)));
    if (ring.frames == nullptr) {
        bands_stop();
        std::printf(" window allocation failed\n");
        return RUN_ENDED;
    }
    pass->log.watcher = {window_logged, &ring};
    std::size_t added = 0, taken = 0;
    sequence_step status = RUN_ON;
    for (std::size_t k = 0; k < m && status == RUN_ON; k++) {
        const sequence_window w = sequence_windowOf(plan, k, m);
        sequence_name(plan.pattern, k + 1, name);
        // The window moves by one frame an output: one frame at most leaves
        // it, whose verdict is still kept once the one that enters is read.
        window_takeBack back;
        bool lost = false;
        for (; taken < w.first && !lost; taken++) {
            const window_frame& leaving = ring.frames[taken % ring.size];
            lost = leaving.averaged && !submit_takeBack(pass, names[taken], leaving, &back);
        }
        const unopened_frame unopened = lost ? unopened_frame{} : read_frames(names, added, w.end, pass, true);
        added = w.end;
        log_finish(&pass->log);
        frames_stop(pass->reader);
        bool whole = true;
        if (back.submitted)
            frames_done(pass->reader, back.number, false, &whole);
        lost = lost || !whole;
        status = ended_early(pass, unopened, name, s->commits);
        if (status == RUN_ON && lost)
            status = commits_settle(s->commits) ? report_lost(back, name) : COMMIT_FAILED;
        else if (status == RUN_ON)
            status = finish_output(name, w.first, w.end, choice, s);
    }
    pass->log.watcher = {};
    std::free(ring.frames);
    if (status == RUN_ON && !commits_settle(s->commits))
        status = COMMIT_FAILED;
    return status;
}

} // namespace

int sequence_process(const frame_list& names, const sequence_plan& plan, std::size_t png_left_out,
                     const output_choice& choice, const file_watch& watch)
{
    run_announce(names);
    // The output's name, the commits' names and that of a failed commit,
    // allocated once for the run.
    const std::size_t name_bytes = sequence_nameBytes(plan.pattern);
    char* names_memory = static_cast<char*>(std::malloc((COMMITS_NAMES + 2) * name_bytes));
    if (names_memory == nullptr) {
        std::printf(" output name allocation failed\n");
        return 1;
    }
    char* failed_name = names_memory + name_bytes;
    output_commits& commits = the_commits;
    commits_start(&commits, names_memory + 2 * name_bytes, name_bytes, fsync);
    sequence_state s{&commits};
    frame_pass* pass = pass_start(names, watch);
    pass->holder = {commits_release, &commits};
    const sequence_step ended = plan.window ? window_process(names, plan, choice, pass, names_memory, &s)
                                            : group_process(names, plan, choice, pass, names_memory, &s);
    const char* failed = nullptr;
    canvas_unload_failure failure;
    if (commits_failed(&commits, &failed, &failure))
        std::memcpy(failed_name, failed, name_bytes);
    commits_stop(&commits);
    if (ended == COMMIT_FAILED) {
        bands_stop();
        report_unwritten(failed_name, failure);
    }
    sequence_tally t;
    t.written = commits.written;
    t.unwritten = s.unwritten;
    t.last = commits.last;
    const int status = ended != RUN_ON ? end_early(t) : close_run(pass, t, png_left_out);
    std::free(names_memory);
    return status;
}
