#include "quilmar/frame_run.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "filters/post_filters.h"
#include "platform/band_workers.h"
#include "quilmar/accumulate.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "tga/tga_info.h"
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
    unsigned number; // the reader's frame number when reading
};

struct frame_log {
    std::deque<log_entry> waiting;
    float totalAlpha = 0;
};

void log_line(frame_log& log, const log_entry& e, bool averaged, bool refused)
{
    std::printf("%4d %12s ", e.no, tga_printableName(e.name).c_str());
    if (refused)
        info_tgaheader(e.name);
    if (averaged) {
        std::printf("loaded... ");
        imageAverage();
        std::printf("average... ");
    } else {
        std::printf("Skip! (FORMAT IS NOT THE SAME)\n");
    }
    log.totalAlpha += alpha;
    std::printf("(%f)\n", log.totalAlpha);
}

// Logs the waiting frames from the first on, as far as their reads are done
// (with `wait`: all of them).
void log_waiting(frame_log& log, bool wait)
{
    while (!log.waiting.empty()) {
        const log_entry& e = log.waiting.front();
        bool whole = false;
        if (e.reading && !frames_done(e.number, wait, &whole))
            return;
        log_line(log, e, whole, false);
        log.waiting.pop_front();
    }
}

} // namespace

int process(const frame_list& names)
{
    frames = int(names.size());
    alpha = float(1.0 / double(frames));
    std::printf(" frames %d alpha %f\n", frames, alpha);

    bands_start(frames_threads(bands_choose(canvas_pixels(), canvas_tgah.Height)));
    // canvas receives the average only after the last frame; until then it is
    // the second frame buffer.
    byte* const buffers[FRAMES_IN_FLIGHT] = {image, canvas};
    frames_start(buffers, into_sums);
    frame_log log;
    int no = 0;
    for (const char* name : names) {
        log_entry e = {++no, name, false, 0};
        image_outcome outcome = imageLoad(name, into_sums, &e.number);
        if (outcome == IMAGE_REFUSED) {
            // Described now, while tgah and CIF hold its header.
            log_waiting(log, true);
            log_line(log, e, false, true);
            continue;
        }
        e.reading = outcome == IMAGE_READING;
        log.waiting.push_back(e);
        log_waiting(log, false);
    }
    log_waiting(log, true);
    frames_stop();
    std::printf("\n%d files.\n\n", no);

    if (frames_averaged() == 0) {
        bands_stop();
        std::printf("No frame was averaged: quilmar.tga was not written.\n");
        return 1;
    }
    canvasFinish();
    bands_stop();
    post_filterStage(arg_bilinear, arg_trilinear, arg_gray);
    if (!canvasUnload("quilmar.tga")) {
        if (canvasUnload_inPlace)
            std::printf("\nquilmar.tga is in place, but its directory was not flushed to disk: %s.\n",
                        std::strerror(canvasUnload_errno));
        else
            std::printf("\nquilmar.tga was not written: %s.\n", std::strerror(canvasUnload_errno));
        return 1;
    }
    std::printf("\nQUILMAR.TGA created.\n");
    return 0;
}
