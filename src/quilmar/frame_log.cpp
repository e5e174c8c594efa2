/*
 * Turns the reader's overlapping, possibly late verdicts into lines in frame order. log_frame puts
 * an entry at the ring's end, and log_waiting takes entries from its front, stopping at the first
 * whose read is unfinished unless told to wait. log_line writes the line and updates limits, tally
 * and watcher together, so all three see frames in that same order. Passing a limit or a starved
 * frame stops the log for good until log_start.
 */
#include "quilmar/frame_log.h"

#include <cstdio>

#include "quilmar/fixed_six.h"
#include "quilmar/log_text.h"
#include "quilmar/frame_run.h"
#include "tga/tga_info.h"
#include "tga/tga_read.h"

namespace {

frame_skip skip_of(frame_verdict v)
{
    switch (v) {
    case VERDICT_WHOLE:
        return FRAME_TAKEN;
    case VERDICT_REFUSED:
        return SKIP_COLOUR;
    case VERDICT_CHANGED:
        return SKIP_CHANGED;
    case VERDICT_SHORT:
        break;
    }
    return SKIP_SHORT;
}

void log_line(frame_log& log, const log_entry& e, frame_skip outcome, bool refused)
{
    log_text& line = log.line;
    text_clear(&line);
    text_addNumber(&line, e.no, 4);
    text_add(&line, " ");
    text_addRight(&line, tga_printableName(e.name), 12);
    text_add(&line, " ");
    const bool header_dumped = refused && !e.png_refusal;
    if (header_dumped) {
        // The description comes between the name and the verdict.
        text_write(&line);
        info_tgaheader(e.name, log.reading);
    } else if (refused) {
        text_add(&line, "PNG frame refused: ");
        text_add(&line, e.png_refusal);
        text_add(&line, ". ");
    }
    if (e.shut) {
        text_add(&line, "outside the shutter: not read. ");
    } else if (outcome == FRAME_TAKEN) {
        // The result can be ignored: this frame still gets its line, and log_waiting sees the
        // limit through log_stopped before taking another.
        limits_count(&log.limits, e.layout);
        text_add(&line, "loaded... average... ");
    } else {
        text_add(&line, "Skip! (FORMAT IS NOT THE SAME)\n");
    }
    // Added for every line, including skipped and shut frames.
    log.totalAlpha += alpha;
    char total[64]; // printf's "%f" of the largest float takes 47 bytes
    static_assert(sizeof total >= FIXED_SIX_BYTES);
    if (fixed_six(log.totalAlpha, total) == 0)
        std::snprintf(total, sizeof total, "%f", log.totalAlpha);
    text_add(&line, "(");
    text_add(&line, total);
    text_add(&line, ")\n");
    text_write(&line);
    if (e.shut)
        log.tally.shut++;
    // A shut frame is passed as taken so that it does not count as a skip; tgah is passed only
    // when it was dumped for this frame.
    tally_frame(&log.tally, e.shut ? FRAME_TAKEN : outcome, header_dumped ? &tgah : nullptr, log.reading);
    if (log.watcher.logged)
        log.watcher.logged(log.watcher.context, e, !e.shut && outcome == FRAME_TAKEN);
}

// Logs the waiting frames from the first on, as far as their reads are done
// (with `wait`: all of them), until a frame is past its sums' limit.
void log_waiting(frame_log& log, bool wait)
{
    while (log.waiting_count > 0 && !log_stopped(&log)) {
        const log_entry& e = log.waiting[log.first];
        bool whole = false;
        if (e.reading && !frames_done(log.reader, e.number, wait, &whole))
            return;
        // Tested before a skip reason is chosen, so a starved frame ends the log with its entry
        // still waiting instead of being logged as skipped.
        if (e.reading && !whole && e.number >= frames_starvedFrom(log.reader)) {
            log.starved = e.name;
            return;
        }
        frame_skip outcome = !e.reading ? e.why : whole ? FRAME_TAKEN : skip_of(frames_verdictOf(log.reader, e.number));
        log_line(log, e, outcome, false);
        // Advanced only after log_line, because e refers to this slot. After slot 63 comes slot 0.
        log.first = (log.first + 1) % LOG_WAITING_MAX;
        log.waiting_count--;
    }
}

} // namespace

void log_start(frame_log* log, tga_reading reading, frame_reader* reader)
{
    log->reading = reading;
    log->reader = reader;
    log->first = log->waiting_count = 0;
    log->totalAlpha = 0;
    log->tally = tally_start();
    log->limits = frame_limits{};
    log->starved = nullptr;
    // Clears any watcher, so one has to be set after this call.
    log->watcher = {};
}

void log_frame(frame_log* log, const log_entry& e)
{
    if (log->waiting_count == LOG_WAITING_MAX) {
        log_waiting(*log, true);
        // A stopped log may leave the ring full, and storing e would then overwrite the first
        // entry.
        if (log_stopped(log))
            return;
    }
    // With first 60 and 5 waiting, e goes to slot 65 % 64 = 1.
    log->waiting[(log->first + log->waiting_count++) % LOG_WAITING_MAX] = e;
    log_waiting(*log, false);
}

void log_refused(frame_log* log, const log_entry& e)
{
    log_waiting(*log, true);
    if (!log_stopped(log))
        log_line(*log, e, e.why, true);
}

void log_finish(frame_log* log)
{
    log_waiting(*log, true);
}

bool log_pastLimit(const frame_log* log)
{
    return log->limits.past;
}

bool log_stopped(const frame_log* log)
{
    return log->limits.past || log->starved;
}
