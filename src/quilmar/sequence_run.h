// The frame run of a numbered sequence (-group, -shutter): one pass of the
// reader over each block's frames inside the shutter, and one result a block.
#pragma once

#include "platform/dir_search.h"
#include "platform/file_watch.h"
#include "quilmar/output_choice.h"
#include "quilmar/sequence.h"

// Runs the frame run over `names` block by block as `plan` says, once
// canvas, image and sums exist. Every listed frame gets its line; those
// outside the shutter are not read. After the line of a block's last frame,
// "NAME created: frames A-B, K averaged." (A-B the frames inside the
// shutter), or "NAME not written: no frame of A-B averaged." where none was
// averaged ("...: the shutter opens on none of frames A-B." for a short last
// block). Each result is written as process writes its one (temporary,
// flush, rename, directory flush) in choice's format, and the sums are
// cleared for the next block.
//
// At the end: the count of files, then "W outputs written, U not written.",
// then the lines of skipped frames. Returns 0 when at least one output was
// written, else 1. A run that ends early (a frame that cannot be opened for
// lack of resources, libspng out of memory, a frame changed or lost under
// its bands, a result that cannot be written) keeps the outputs written
// before, says why the block's output was not written and closes with "W
// outputs written, the last NAME." ("No output was written."), and returns
// 1. `png_left_out` as process takes it.
int sequence_process(const frame_list& names, const sequence_plan& plan, std::size_t png_left_out,
                     const output_choice& choice, const file_watch& watch = SYSTEM_FILE_WATCH);
