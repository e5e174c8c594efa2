#include "quilmar/frame_run.h"

#include <cstdio>
#include <cstring>

#include "filters/post_filters.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_batch.h"
#include "quilmar/frame_prefetch.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "quilmar/run_summary.h"
#include "sums/average.h"
#include "tga/tga_info.h"
#include "tga/tga_read.h"
#include "tga/tga_write.h"

int frames;
float alpha;

namespace {

// A frame's log line waits until the frames before it are logged and, when
// it is being read, until the reader is done with it: the log comes in the
// order of the frames while their reads overlap.
struct log_entry {
    int no;
    const char* name;
    bool reading;
    unsigned number;   // the reader's frame number when reading
    tga_layout layout; // when reading: which sums it goes into
    frame_skip why;    // when not reading: why it is skipped
};

// The entries waiting are a ring of fixed size, so that the log allocates
// nothing once the buffers are weighed; when it is full the frame run waits
// for the first. Only a long row of frames skipped behind a frame still
// being read fills it.
enum { LOG_WAITING_MAX = 64 };

struct frame_log {
    tga_reading reading;
    log_entry waiting[LOG_WAITING_MAX];
    std::size_t first = 0, waiting_count = 0; // the ring's first entry and its length
    float totalAlpha = 0;
    run_tally tally = tally_start();
    bool past_limit = false; // the frame logged last made more than its sums hold
    tga_layout past;         // its layout
};

void log_line(frame_log& log, const log_entry& e, frame_skip outcome, bool refused)
{
    std::printf("%4d %12s ", e.no, tga_printableName(e.name));
    if (refused)
        info_tgaheader(e.name, log.reading);
    if (outcome == FRAME_TAKEN) {
        std::printf("loaded... ");
        if (!average_count(e.layout)) {
            log.past_limit = true;
            log.past = e.layout;
        }
        std::printf("average... ");
    } else {
        std::printf("Skip! (FORMAT IS NOT THE SAME)\n");
    }
    log.totalAlpha += alpha;
    std::printf("(%f)\n", log.totalAlpha);
    tally_frame(&log.tally, outcome, refused ? &tgah : nullptr, log.reading);
}

// Logs the waiting frames from the first on, as far as their reads are done
// (with `wait`: all of them), until a frame is past its sums' limit.
void log_waiting(frame_log& log, bool wait)
{
    while (log.waiting_count > 0 && !log.past_limit) {
        const log_entry& e = log.waiting[log.first];
        bool whole = false;
        if (e.reading && !frames_done(e.number, wait, &whole))
            return;
        frame_skip outcome = !e.reading ? e.why : whole ? FRAME_TAKEN
            : frames_undecodable(e.number) ? SKIP_COLOUR : SKIP_SHORT;
        log_line(log, e, outcome, false);
        log.first = (log.first + 1) % LOG_WAITING_MAX;
        log.waiting_count--;
    }
}

// The run-length frames from names[i] on, the first of them open as `fd`,
// expanded at once and logged in order with the reader stopped. Returns how
// many frames it logged: each once, by the one outcome that settles it.
std::size_t log_batch(frame_log& log, const frame_list& names, std::size_t i, int fd,
                      byte* const buffers[FRAMES_IN_FLIGHT])
{
    log_waiting(log, true);
    frames_stop();
    std::size_t taken = batch_scan(names, i, log.reading, fd);
    if (taken == 0) {
        // It changed since imageLoad looked at it.
        log_line(log, {int(i) + 1, names[i], false, 0, tga_layout{}, SKIP_UNREADABLE}, SKIP_UNREADABLE, false);
        taken = 1;
    } else {
        batch_add(into_average);
        for (std::size_t k = 0; k < taken && !log.past_limit; k++) {
            log_entry e = {int(i + k) + 1, names[i + k], false, 0, tga_layout{}, FRAME_TAKEN};
            frame_skip outcome = batch_take(k, &e.layout);
            log_line(log, e, outcome, false);
        }
    }
    frames_start(buffers, into_average);
    return taken;
}

} // namespace

void report_unopened(const char* name, int cause, const char* output)
{
    std::printf("%s cannot be opened: %s: ", tga_printableName(name), std::strerror(cause));
    std::printf("%s was not written.\n", tga_printableName(output));
}

int process(const frame_list& names, const char* output)
{
    const char* path = output ? output : "quilmar.tga";
    frames = int(names.size());
    alpha = float(1.0 / double(frames));
    std::printf(" frames %d alpha %f\n", frames, alpha);

    bands_start(buffers_threads());
    // canvas receives the average only after the last frame; until then it is
    // the second frame buffer.
    byte* const buffers[FRAMES_IN_FLIGHT] = {image, canvas};
    frames_start(buffers, into_average);
    prefetch_start();
    frame_log log;
    log.reading = arg_any ? TGA_READ_ANY : TGA_READ_DEFAULT;
    // A frame that could not be opened for lack of resources ends the run.
    const char* unopened = nullptr;
    int cause = 0;
    for (std::size_t i = 0; i < names.size() && !log.past_limit;) {
        log_entry e = {int(i) + 1, names[i], false, 0, tga_layout{}, FRAME_TAKEN};
        image_found found;
        image_outcome outcome = imageLoad(names[i], into_average, &e.number, log.reading, &found);
        if (outcome == IMAGE_UNOPENED) {
            unopened = names[i];
            cause = found.cause;
            break;
        }
        if (outcome == IMAGE_RUN_LENGTH) {
            i += log_batch(log, names, i, found.fd, buffers);
            continue;
        }
        i++;
        if (outcome == IMAGE_REFUSED) {
            // Described now, while tgah and CIF hold its header.
            log_waiting(log, true);
            if (!log.past_limit)
                log_line(log, e, found.why, true);
            continue;
        }
        e.reading = outcome == IMAGE_READING;
        if (e.reading && frames_lastFromDisk())
            prefetch_after(names, i, found.layout.pixel_offset + found.layout.pixel_bytes);
        e.layout = found.layout;
        e.why = found.why;
        if (log.waiting_count == LOG_WAITING_MAX) {
            log_waiting(log, true);
            if (log.past_limit)
                continue;
        }
        log.waiting[(log.first + log.waiting_count++) % LOG_WAITING_MAX] = e;
        log_waiting(log, false);
    }
    log_waiting(log, true);
    frames_stop();
    if (log.past_limit) {
        bands_stop();
        std::printf("\nMore than %d frames %s alpha: %s was not written.\n", average_limit(log.past),
                    log.past.alpha ? "with" : "without", tga_printableName(path));
        return 1;
    }
    if (unopened) {
        bands_stop();
        std::printf("\n");
        report_unopened(unopened, cause, path);
        return 1;
    }
    std::printf("\n%d files.\n\n", log.tally.listed);

    int status = 0;
    if (average_counted() == 0) {
        bands_stop();
        std::printf("No frame was averaged: %s was not written.\n", tga_printableName(path));
        status = 1;
    } else {
        average_finish();
        bands_stop();
        post_filterStage(arg_bilinear, arg_trilinear, arg_gray);
        if (!canvasUnload(path, average_hasAlpha() ? canvas_alpha() : nullptr)) {
            if (canvasUnload_inPlace)
                std::printf("\n%s is in place, but its directory was not flushed to disk: %s.\n", tga_printableName(path),
                            std::strerror(canvasUnload_errno));
            else
                std::printf("\n%s was not written: %s.\n", tga_printableName(path), std::strerror(canvasUnload_errno));
            status = 1;
        } else {
            std::printf("\n%s created.\n", output ? tga_printableName(path) : "QUILMAR.TGA");
        }
    }
    tally_printAnyLine(log.tally);
    tally_printSkippedLine(log.tally);
    return status;
}
