#include "quilmar/frame_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frames/frame_prefetch.h"
#include "frames/frame_reader.h"
#include "platform/band_workers.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_log.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "quilmar/result_write.h"
#include "sums/average.h"
#include "tga/tga_info.h"
#include "tga/tga_write.h"

int frames;
float alpha;

namespace {

// A frame that could not be opened for lack of resources, which ends the run.
struct unopened_frame {
    const char* name = nullptr;
    int cause = 0;
};

// Checks every frame of `names` in order and hands those accepted to
// `reader`, logging each through `log` and letting `prefetch` ask ahead for
// frames while they come from the disk, until the last frame, a frame past
// its sums' limit or one that cannot be opened for lack of resources.
unopened_frame read_frames(const frame_list& names, frame_reader* reader, frame_prefetch* prefetch,
                           frame_log* log)
{
    static image_found found; // its head is larger than a stack frame should be
    for (std::size_t i = 0; i < names.size() && !log_stopped(log); i++) {
        log_entry e = {int(i) + 1, names[i], false, 0, tga_layout{}, FRAME_TAKEN};
        image_outcome outcome = imageLoad(names[i], log->reading, &found);
        // The frames waiting in the reader's batch hold their files open: a
        // frame may be opened once they are read.
        if (outcome == IMAGE_UNOPENED && frames_flush(reader))
            outcome = imageLoad(names[i], log->reading, &found);
        // So do the bands while they ask the disk ahead for frames.
        if (outcome == IMAGE_UNOPENED && prefetch_stop(prefetch))
            outcome = imageLoad(names[i], log->reading, &found);
        switch (outcome) {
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
            e.number = frames_submit(reader, found.file);
            // A frame asked for ahead is often found in the page cache
            // already: the frames keep coming from the disk.
            if (frames_lastFromDisk(reader) || prefetch_asked(prefetch, i))
                prefetch_after(prefetch, i + 1, e.layout.pixel_offset + e.layout.pixel_bytes);
            log_frame(log, e);
            break;
        }
    }
    return {};
}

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
    if (failure.in_place)
        std::printf("\n%s is in place, but its directory was not flushed to disk: %s.\n", tga_printableName(path),
                    std::strerror(failure.cause));
    else
        std::printf("\n%s was not written: %s.\n", tga_printableName(path),
                    failure.message ? failure.message : std::strerror(failure.cause));
    return 1;
}

} // namespace

void report_unopened(const char* name, int cause, const char* output)
{
    std::printf("%s cannot be opened: %s: ", tga_printableName(name), std::strerror(cause));
    std::printf("%s was not written.\n", tga_printableName(output));
}

int process(const frame_list& names, const char* output, std::size_t png_left_out, const output_choice& choice,
            const file_watch& watch)
{
    const char* path = output ? output : "quilmar.tga";
    frames = int(names.size());
    alpha = float(1.0 / double(frames));
    std::printf(" frames %d alpha %f\n", frames, alpha);

    bands_start(buffers_threads(), bands_ownCores(buffers_threads(), names.size()));
    // canvas receives the average only after the last frame; until then it is
    // the second frame buffer. The frames of a run of more than one are read
    // under leases: the bands' scratch that takes their chunks stays in the
    // cores' caches from frame to frame, but would be faulted in for a
    // single frame, which the frame buffers, faulted in with the sums, take
    // at no cost.
    frame_reader* const reader = frames_start({{image, canvas}, buffers_batch(), names.size() > 1, &watch}, into_average);
    static frame_prefetch prefetch;
    prefetch_start(&prefetch, names);
    frames_readAhead(reader, {prefetch_oneFor, &prefetch});
    static frame_log log;
    log_start(&log, arg_any ? TGA_READ_ANY : TGA_READ_DEFAULT, reader);
    const unopened_frame unopened = read_frames(names, reader, &prefetch, &log);
    log_finish(&log);
    frames_stop(reader);
    if (log_pastLimit(&log)) {
        bands_stop();
        limits_report(log.limits, path);
        return 1;
    }
    // A frame that libspng had no memory for ends the run as one that cannot
    // be opened for want of memory does; its bands may not have been taken
    // back.
    if (log.starved) {
        bands_stop();
        std::printf("\n");
        report_unopened(log.starved, ENOMEM, path);
        return 1;
    }
    if (frames_changed(reader)) {
        bands_stop();
        std::printf("\nA PNG frame was written to while it was read: %s was not written.\n", tga_printableName(path));
        return 1;
    }
    if (frames_lost(reader)) {
        bands_stop();
        std::printf("\nA frame given up could not be taken back: %s was not written.\n", tga_printableName(path));
        return 1;
    }
    if (unopened.name) {
        bands_stop();
        std::printf("\n");
        report_unopened(unopened.name, unopened.cause, path);
        return 1;
    }
    std::printf("\n%d files.\n\n", log.tally.listed);
    int status = write_result(path, output, choice);
    tally_printAnyLine(log.tally);
    tally_printSkippedLine(log.tally);
    tally_printPngLine(png_left_out);
    return status;
}
