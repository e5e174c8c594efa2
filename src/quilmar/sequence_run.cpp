#include "quilmar/sequence_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/band_workers.h"
#include "quilmar/frame_pass.h"
#include "quilmar/frame_run.h"
#include "quilmar/options.h"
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

// The outputs a run has written, and the name of the last.
struct sequence_tally {
    std::size_t written = 0, unwritten = 0;
    char* last = nullptr;
};

int end_early(const sequence_tally& t)
{
    if (t.written == 0)
        std::printf("No output was written.\n");
    else
        std::printf("%zu %s written, the last %s.\n", t.written, t.written == 1 ? "output" : "outputs",
                    tga_printableName(t.last));
    return 1;
}

} // namespace

int sequence_process(const frame_list& names, const sequence_plan& plan, std::size_t png_left_out,
                     const output_choice& choice, const file_watch& watch)
{
    run_announce(names);
    // Two names, the block's and the last written, allocated once for the run.
    const std::size_t name_bytes = sequence_nameBytes(plan.pattern);
    char* names_memory = static_cast<char*>(std::malloc(2 * name_bytes));
    if (names_memory == nullptr) {
        std::printf(" output name allocation failed\n");
        return 1;
    }
    char* name = names_memory;
    sequence_tally t;
    t.last = names_memory + name_bytes;
    frame_pass* pass = pass_start(names, watch);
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
        frames_stop(&pass->reader);
        sequence_name(plan.pattern, b + 1, name);
        if (pass_endedEarly(pass, unopened, name)) {
            const int status = end_early(t);
            std::free(names_memory);
            return status;
        }
        const int averaged = average_counted();
        if (k.open_first == k.open_end) {
            std::printf("%s not written: the shutter opens on none of ", tga_printableName(name));
            print_range("", k.first, k.end);
            std::printf(".\n");
            t.unwritten++;
        } else if (averaged == 0) {
            std::printf("%s not written: ", tga_printableName(name));
            if (k.open_end - k.open_first == 1)
                std::printf("frame %zu not averaged.\n", k.open_first + 1);
            else
                std::printf("no frame of %zu-%zu averaged.\n", k.open_first + 1, k.open_end);
            t.unwritten++;
        } else {
            canvas_unload_failure failure;
            const bool ok = result_finishAndWrite(name, choice, &failure, true, true);
            // The filters' messages end no line.
            if (arg_bilinear || arg_trilinear || arg_gray)
                std::printf("\n");
            if (!ok) {
                bands_stop();
                report_unwritten(name, failure);
                const int status = end_early(t);
                std::free(names_memory);
                return status;
            }
            std::printf("%s created:", tga_printableName(name));
            print_range(" ", k.open_first, k.open_end);
            std::printf(", %d averaged.\n", averaged);
            t.written++;
            std::memcpy(t.last, name, name_bytes);
        }
        average_reset();
    }
    bands_stop();
    std::free(names_memory);
    const run_tally& tally = pass->log.tally;
    std::printf("\n%d files.\n\n", tally.listed);
    std::printf("%zu %s written, %zu not written.\n", t.written, t.written == 1 ? "output" : "outputs", t.unwritten);
    tally_printAnyLine(tally);
    tally_printSkippedLine(tally);
    tally_printPngLine(png_left_out);
    return t.written > 0 ? 0 : 1;
}
