// Loading one frame of the frame run.
#pragma once

#include "quilmar/frame_reader.h"

enum image_outcome {
    IMAGE_READING,    // accepted and handed to the frame reader
    IMAGE_SKIPPED,    // unopenable, no regular file, another size, or too short
    IMAGE_REFUSED,    // its header is not one quilmar reads; tgah and CIF hold
                      // it for info_tgaheader until the next header is read
    IMAGE_RUN_LENGTH, // accepted, but run-length encoded: it cannot be read in
                      // bands and is left to the batch (frame_batch.h)
    IMAGE_UNOPENED,   // cannot be opened for lack of resources (file
                      // descriptors, kernel memory): no fault of the frame
};

// Why a frame was skipped.
enum frame_skip {
    FRAME_TAKEN,         // not skipped
    SKIP_UNREADABLE,     // cannot be opened, or no regular file
    SKIP_SHORT,          // ends early: in its header, colour map or pixel data
    SKIP_FORMAT,         // a header of a kind not read
    SKIP_SIZE,           // of another size than the canvas
    SKIP_COLOUR,         // a colour index outside its map
};

// What imageLoad found out besides its outcome.
struct image_found {
    tga_layout layout; // READING, RUN_LENGTH: the frame's layout
    frame_skip why;    // SKIPPED, REFUSED: why it must be skipped
    // RUN_LENGTH: the frame's file, still open, for the batch (batch_scan),
    // which closes it: the batch reads the very file that was checked here,
    // whatever becomes of its name meanwhile. -1 otherwise.
    int fd;
    int cause; // UNOPENED: the errno value
};

// Opens `name` and checks it without printing anything, reading its header
// as `reading` says. When it is a regular file with an acceptable header, the
// canvas size and all of its pixel data (as far as the header tells), and is
// not run-length encoded: reads a colour map, tells `into` (its begin), hands
// the file to the frame reader (frames_submit, which reads it into the
// reader's buffers and delivers its rows to `into`), sets *number to its
// frame number and returns IMAGE_READING: whether it is read whole,
// frames_done says. Otherwise the file is closed again and the frame must be
// skipped, or, IMAGE_RUN_LENGTH, read by the batch, which is handed the file
// still open (found->fd; without `found` it is closed). When `found` is given
// it is filled in.
image_outcome imageLoad(const char* name, const frame_rows& into, unsigned* number,
                        tga_reading reading = TGA_READ_DEFAULT, image_found* found = nullptr);

// The pixels of a run-length frame whose header `h` has been read whole and
// accepted, of the open file `fd` of `size` bytes: checks that the file
// holds its header, identification field and colour map, reads a colour map
// into `map`, which layout->map then points to, and expands the packets into
// `block` (layout->pixel_bytes bytes). Touches no state of the frame run, so
// frames can be expanded on several threads at once. Returns FRAME_TAKEN or
// SKIP_SHORT.
frame_skip frame_expandPixels(int fd, std::uint64_t size, const tga_header& h, tga_layout* layout,
                              tga_colorMap* map, byte* block);
