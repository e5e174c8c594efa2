// A frame that has been opened and checked, as the frame reader takes it.
#pragma once

#include <cstdint>

#include "platform/file_watch.h"
#include "tga/tga.h"

struct frame_file {
    int fd;                   // an open regular file, which the reader closes
    std::uint64_t size;       // its bytes when it was checked
    tga_header header;        // its header, accepted
    tga_layout layout;        // its layout, of the canvas size; map not loaded yet
    const byte* head;         // the first head_bytes bytes of the file, read already
    std::uint64_t head_bytes; // valid until the frame has been submitted
    file_version opened;      // the file as it was opened, before its head was read
};

struct tga_source;

// A source (tga_source.h) that reads the open file `*fd` with positioned
// reads; `fd` must outlive its use.
tga_source frame_source(const int* fd);
