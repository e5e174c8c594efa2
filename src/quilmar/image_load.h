// Loading one frame of the frame run: opening and checking it, once, for the
// frame reader to read.
#pragma once

#include "frames/frame_file.h"
#include "frames/frame_rows.h"

enum image_outcome {
    IMAGE_ACCEPTED, // open and checked: found->file is for the frame reader (frames_submit)
    IMAGE_SKIPPED,  // unopenable, no regular file, another size, or too short
    IMAGE_REFUSED,  // its header is not one quilmar reads; tgah and CIF hold
                    // it for info_tgaheader until the next header is read
    IMAGE_UNOPENED, // cannot be opened for lack of resources (file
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
    SKIP_CHANGED,        // its file was written to while it was read
};

// What imageLoad found out besides its outcome.
struct image_found {
    // ACCEPTED: the frame, its file open, its head read into `head`; the
    // reader reads the very file that was checked here, whatever becomes of
    // its name meanwhile. file.fd is -1 otherwise.
    frame_file file;
    frame_skip why; // SKIPPED, REFUSED: why it must be skipped
    int cause;      // UNOPENED: the errno value
    // REFUSED, a PNG frame: why, for its line in place of the header dump;
    // nullptr for a TGA frame.
    const char* png_refusal;
    // One read gets the header and, for small frames, all of the pixels,
    // which the frame reader then takes from here.
    byte head[FRAME_CHUNK_BYTES];
};

// Opens `name` and checks it without printing anything, reading its header
// as `reading` says. When it is a regular file with an acceptable header, the
// canvas size and all of its pixel data as far as the header tells (for a
// run-length frame: its header, identification field and colour map, and
// one packet for every 128 pixels), returns IMAGE_ACCEPTED with the file
// still open in found->file. Otherwise the file is closed again and the frame
// must be skipped. `found` is filled in; its file points into it.
// A name ending in ".png" (png_named) is checked as a PNG frame: its chunks
// before the image data are read and checked (png_probeFile); whether its
// image data is there shows only when it is decoded.
image_outcome imageLoad(const char* name, tga_reading reading, image_found* found);

// canvas_widthHeight for a first frame that is a PNG: the canvas takes its
// size, or 0 x 0 when it is refused. Returns 0 when it cannot be opened or
// libspng had no memory to read it (errno says why), 1 otherwise.
int png_canvasWidthHeight(const char* name);
