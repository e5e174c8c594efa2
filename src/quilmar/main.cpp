// quilmar: averages the TGA frames of the current directory that have the
// size of the first into quilmar.tga (or the file -o names), the motion blur
// of all frames at once, optionally in linear light, softened by a filter or
// turned grey. By default it reads uncompressed 24-bit true-colour frames;
// with -any also 15-, 16- and 32-bit true-colour, 8-bit colour-mapped, grey
// (1, 8 bits, and 16 with alpha) and run-length encoded frames, averaging
// frames with alpha by their alpha into a result with alpha; with -png also
// PNG frames of every kind, 16-bit ones from all of their bits.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "build_info.h"
#include "platform/console.h"
#include "platform/dir_search.h"
#include "platform/free_memory.h"
#include "platform/resource_errors.h"
#include "png/png_frame.h"
#include "quilmar/buffers.h"
#include "quilmar/frame_run.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "quilmar/output_choice.h"
#include "quilmar/sequence.h"
#include "quilmar/sequence_run.h"
#include "tga/tga_info.h"
#include "tga/tga_read.h"
#include "tga/tga_write.h"

int getlines()
{
    return QUILMAR_SOURCE_LINES;
}

int main(int argc, char** argv)
{
    canvasUnload_guardSignals();
    clrscr();
    // One reading of the memory figure serves the start-up report, the
    // listing and the allocations, the listing's blocks taken from it: a
    // reading goes through /proc/meminfo and the limit, usage and
    // memory.stat of every memory cgroup above the process, 0.2 to 0.3 ms.
    // An allocation that fails is reported with a fresh figure.
    std::uint64_t available = 0;
    int start_cause = 0;
    const int start_told = memory_available(&available, &start_cause);
    const std::uint64_t mem = start_told ? available : 0;
    std::printf("QUILMAR 0.0.0 rendering post-processing utility by Tervaldo.\n");
    std::printf("Newer versions are published with the project's releases.\n");
    std::printf("Last compiled %s %s. Compiler: %s. %d lines of source code.\n",
                __DATE__, __TIME__, QUILMAR_COMPILER, getlines());
    std::printf("This application requires a DPMI client in real-DOS mode. %llumb free.\n",
                static_cast<unsigned long long>(mem >> 20));
    std::printf(" \n");

    options o = read_options(argc, argv);
    if (o.output_missing) {
        std::printf("-o needs a file name: quilmar -o PATH writes the result to PATH.\n");
        std::fflush(stdout);
        return 1;
    }
    sequence_plan plan;
    if (!sequence_choose(o, &plan)) {
        std::fflush(stdout);
        return 1;
    }
    output_choice result;
    if (!output_choose(o, arg_bilinear || arg_trilinear || arg_gray, &result)) {
        std::fflush(stdout);
        return 1;
    }
    // An .exr file holds linear light: the frames are averaged as -linear
    // averages them.
    if (result.format == RESULT_EXR)
        arg_linear = 1;
    if (o.munged)
        helpme();
    if (o.help)
        return std::fflush(stdout) == 0 ? 0 : 1;
    if (arg_png && !png_supported()) {
        std::printf("-png needs quilmar built with libspng: this build reads no PNG frames.\n");
        std::fflush(stdout);
        return 1;
    }

    // A node such as /dev/null or a FIFO would be replaced by the result. A
    // sequence's outputs are each looked at as they are written.
    if (const char* kind = o.output && !plan.active ? canvasUnload_notRegular(o.output) : nullptr) {
        struct stat named;
        const bool link = lstat(o.output, &named) == 0 && S_ISLNK(named.st_mode);
        std::printf("-o needs a regular file or a new name: %s is %s%s.\n", tga_printableName(o.output),
                    link ? "a link to " : "", kind);
        std::fflush(stdout);
        return 1;
    }

    std::printf("++preprocessing - get width/height\n");
    tga_reading reading = arg_any ? TGA_READ_ANY : TGA_READ_DEFAULT;
    frame_list names;
    int cause = 0;
    // The file -o names is no frame of its own run, wherever it lies; taken
    // now, its identity is that of the earlier result.
    const file_identity written = o.output && !plan.active ? file_identify(o.output) : file_identity{};
    if (!start_told) {
        std::printf("The available memory cannot be read: %s.\n", std::strerror(start_cause));
        std::fflush(stdout);
        return 1;
    }
    std::size_t png_left_out = 0;
    // Nor are a sequence's outputs, which may be many: the names its pattern
    // takes in the current directory, counted as PNG frames neither.
    const name_filter leaving = plan.active ? sequence_leaving(plan.pattern) : name_filter{};
    switch (frame_files("quilmar.tga", available, &names, &cause, written, png_listing{arg_png != 0, &png_left_out},
                        leaving)) {
    case FRAMES_LISTED:
        break;
    case FRAMES_UNREADABLE:
        std::printf("The current directory cannot be read: %s.\n", std::strerror(cause));
        std::fflush(stdout);
        return 1;
    case FRAMES_TOO_MANY:
        std::printf(" frame list allocation failed (%llu bytes remaining)\n",
                    static_cast<unsigned long long>(unalloced()));
        std::fflush(stdout);
        return 1;
    }
    const bool first_png = !names.empty() && png_named(names[0]);
    if (!names.empty() && !(first_png ? png_canvasWidthHeight(names[0]) : canvas_widthHeight(names[0], reading))
        && resources_lacked(errno)) {
        report_unopened(names[0], errno, o.output ? o.output : "quilmar.tga");
        std::fflush(stdout);
        return 1;
    }
    std::printf(" canvas.tga is %d x %d. size of pixels structs %d bytes\n",
                canvas_tgah.Width, canvas_tgah.Height, 4);
    std::printf("\n");
    std::printf("++allocations\n");

    available -= frame_list_bytes(names) < available ? frame_list_bytes(names) : available;
    if (!buffers_allocate(available, reading, arg_linear != 0, arg_png != 0, names.size(), &result)) {
        std::fflush(stdout);
        return 1;
    }
    std::printf("\n");
    std::printf("++processing\n");

    int status = plan.active ? sequence_process(names, plan, png_left_out, result)
                             : process(names, o.output, png_left_out, result);
    buffers_release();
    // A log that failed once (a full disk, a reader gone) fails the run even
    // when its last bytes went out.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        status = 1;
    return status;
}
