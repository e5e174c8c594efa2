#include "quilmar/frame_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frames/frame_prefetch.h"
#include "frames/frame_reader.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_pass.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "quilmar/result_write.h"
#include "sums/average.h"
#include "tga/tga_info.h"
#include "tga/tga_write.h"

int frames;
float alpha;

namespace {

// The reader, read-ahead and log of the run: static for their size alone.
frame_pass the_pass;

// Finishes the average, filters it and writes it to `path` (given as
// `output`) as `choice` says. Returns the exit status.
int write_result(const char* path, const char* output, const output_choice& choice)
{
    if (average_counted() == 0) {
        bands_stop();
        std::printf("No frame was averaged: %s was not written.\n", tga_printableName(path));
        return 1;
    }
    canvas_unload_failure failure;
    if (result_finishAndWrite(path, choice, &failure, output != nullptr)) {
        std::printf("\n%s created.\n", output ? tga_printableName(path) : "QUILMAR.TGA");
        return 0;
    }
    std::printf("\n");
    report_unwritten(path, failure);
    return 1;
}

} // namespace

void report_unwritten(const char* path, const canvas_unload_failure& failure)
{
    if (failure.in_place)
        std::printf("%s is in place, but its directory was not flushed to disk: %s.\n", tga_printableName(path),
                    std::strerror(failure.cause));
    else
        std::printf("%s was not written: %s.\n", tga_printableName(path),
                    failure.message ? failure.message : std::strerror(failure.cause));
}

void run_announce(const frame_list& names)
{
    frames = int(names.size());
    alpha = float(1.0 / double(frames));
    std::printf(" frames %d alpha %f\n", frames, alpha);
}

void report_unopened(const char* name, int cause, const char* output)
{
    std::printf("%s cannot be opened: %s: ", tga_printableName(name), std::strerror(cause));
    std::printf("%s was not written.\n", tga_printableName(output));
}

image_outcome pass_load(frame_pass* pass, const char* name, image_found* found)
{
    image_outcome outcome = imageLoad(name, pass->log.reading, found);
    // The frames waiting in the reader's batch hold their files open: a
    // frame may be opened once they are read.
    if (outcome == IMAGE_UNOPENED && frames_flush(pass->reader))
        outcome = imageLoad(name, pass->log.reading, found);
    // So do the bands while they ask the disk ahead for frames.
    if (outcome == IMAGE_UNOPENED && prefetch_stop(&pass->prefetch))
        outcome = imageLoad(name, pass->log.reading, found);
    const descriptor_holder& holder = pass->holder;
    if (outcome == IMAGE_UNOPENED && holder.release && holder.release(holder.context))
        outcome = imageLoad(name, pass->log.reading, found);
    return outcome;
}

unopened_frame read_frames(const frame_list& names, std::size_t from, std::size_t to, frame_pass* pass,
                           bool ask_ahead)
{
    frame_reader* reader = pass->reader;
    frame_prefetch* prefetch = &pass->prefetch;
    frame_log* log = &pass->log;
    static image_found found; // its head is larger than a stack frame should be
    for (std::size_t i = from; i < to && !log_stopped(log); i++) {
        log_entry e = {int(i) + 1, names[i], false, 0, frame_layout{}, FRAME_TAKEN};
        switch (pass_load(pass, names[i], &found)) {
        case IMAGE_UNOPENED:
            return {names[i], found.cause};
        case IMAGE_REFUSED:
            e.why = found.why;
            e.png_refusal = found.png_refusal;
            log_refused(log, e);
            break;
        case IMAGE_SKIPPED:
            e.why = found.why;
            log_frame(log, e);
            break;
        case IMAGE_ACCEPTED:
            e.reading = true;
            e.layout = found.file.layout;
            e.opened = found.file.opened;
            e.number = frames_submit(reader, found.file);
            // A frame asked for ahead is often found in the page cache
            // already: the frames keep coming from the disk.
            if (ask_ahead && (frames_lastFromDisk(reader) || prefetch_asked(prefetch, i)))
                prefetch_after(prefetch, i + 1, e.layout.pixel_offset + e.layout.pixel_bytes);
            log_frame(log, e);
            break;
        }
    }
    return {};
}

frame_pass* pass_start(const frame_list& names, const file_watch& watch)
{
    frame_pass& p = the_pass;
    bands_start(buffers_threads(), bands_ownCores(buffers_threads(), names.size()));
    // canvas receives the average only after the last frame; until then it is
    // the second frame buffer. The frames of a run of more than one are read
    // under leases: the bands' scratch that takes their chunks stays in the
    // cores' caches from frame to frame, but would be faulted in for a
    // single frame, which the frame buffers, faulted in with the sums, take
    // at no cost.
    p.reader = frames_start({{image, canvas}, buffers_batch(), names.size() > 1, &watch}, into_average);
    prefetch_start(&p.prefetch, names);
    frames_readAhead(p.reader, {prefetch_oneFor, &p.prefetch});
    log_start(&p.log, arg_any ? TGA_READ_ANY : TGA_READ_DEFAULT, p.reader);
    p.holder = {};
    return &p;
}

bool pass_ending(const frame_pass* p, const unopened_frame& unopened)
{
    return log_pastLimit(&p->log) || p->log.starved || frames_changed(p->reader) || frames_lost(p->reader)
        || unopened.name;
}

bool pass_endedEarly(frame_pass* p, const unopened_frame& unopened, const char* path)
{
    if (log_pastLimit(&p->log)) {
        bands_stop();
        limits_report(p->log.limits, path);
        return true;
    }
    // A frame that libspng had no memory for ends the run as one that cannot
    // be opened for want of memory does; its bands may not have been taken
    // back.
    if (p->log.starved) {
        bands_stop();
        std::printf("\n");
        report_unopened(p->log.starved, ENOMEM, path);
        return true;
    }
    if (frames_changed(p->reader)) {
        bands_stop();
        std::printf("\nA PNG frame was written to while it was read: %s was not written.\n", tga_printableName(path));
        return true;
    }
    if (frames_lost(p->reader)) {
        bands_stop();
        std::printf("\nA frame given up could not be taken back: %s was not written.\n", tga_printableName(path));
        return true;
    }
    if (unopened.name) {
        bands_stop();
        std::printf("\n");
        report_unopened(unopened.name, unopened.cause, path);
        return true;
    }
    return false;
}

int process(const frame_list& names, const char* output, std::size_t png_left_out, const output_choice& choice,
            const file_watch& watch)
{
    const char* path = output ? output : "quilmar.tga";
    run_announce(names);
    frame_pass* pass = pass_start(names, watch);
    const unopened_frame unopened = read_frames(names, 0, names.size(), pass, true);
    log_finish(&pass->log);
    frames_stop(pass->reader);
    if (pass_endedEarly(pass, unopened, path))
        return 1;
    const frame_log& log = pass->log;
    std::printf("\n%d files.\n\n", log.tally.listed);
    int status = write_result(path, output, choice);
    tally_printAnyLine(log.tally);
    tally_printSkippedLine(log.tally);
    tally_printPngLine(png_left_out);
    return status;
}
