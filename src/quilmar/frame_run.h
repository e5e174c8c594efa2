// The frame run: every frame file is loaded and added into the average, one
// log line each, and the result is written as quilmar.tga or the file -o
// names.
#pragma once

#include "platform/dir_search.h"
#include "platform/file_watch.h"
#include "quilmar/output_choice.h"

// The number of frame files, and the weight 1 / frames rounded to single
// precision (infinite when there is none) that the log shows.
extern int frames;
extern float alpha;

// Runs the frame run over `names` (the frame files, in order) once canvas,
// image and sums exist, and writes the result to `output` (canvasUnload), or
// to quilmar.tga when it is nullptr. The closing lines name the file as
// given (tga_printableName); a run without `output` ends with "QUILMAR.TGA
// created.". Returns the exit status: 0 when the result was written, 1 when
// no frame was averaged or a frame could not be opened for lack of resources
// (nothing is written then) or the output could not be written. When
// `png_left_out` PNG files were not taken for frames, a last line says so.
// The result is written as `choice` says (quilmar.tga's format by default).
// `watch` tells whether a frame's file changed while it was read.
int process(const frame_list& names, const char* output = nullptr, std::size_t png_left_out = 0,
            const output_choice& choice = {RESULT_TGA, 8}, const file_watch& watch = SYSTEM_FILE_WATCH);

// Prints "NAME cannot be opened: CAUSE: OUTPUT was not written.", the end of
// a run that found no file descriptor or kernel memory to open the frame
// `name` with (`cause` an errno value); `output` is the result's file.
void report_unopened(const char* name, int cause, const char* output);
