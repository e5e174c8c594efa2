// Loading one frame of the frame run.
#pragma once

#include "quilmar/frame_reader.h"

enum image_outcome {
    IMAGE_READING, // accepted and handed to the frame reader
    IMAGE_SKIPPED, // unopenable, no regular file, another size, or too short
    IMAGE_REFUSED, // its header is not one quilmar reads; tgah and CIF hold
                   // it for info_tgaheader until the next header is read
};

// Opens `name` and checks it without printing anything. When it is a regular
// file with an acceptable header, the canvas size and all of its pixel data,
// tells `into` (its begin), hands the file to the frame reader
// (frames_submit, which reads it into the reader's buffers and delivers its
// rows to `into`), sets *number to its frame number and returns
// IMAGE_READING: whether it is read whole, frames_done says. Otherwise the
// file is closed again and the frame must be skipped.
image_outcome imageLoad(const char* name, const frame_rows& into, unsigned* number);
