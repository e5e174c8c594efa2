// Reading TGA files: opening a frame file, the header check, the canvas-size
// probe.
#pragma once

#include <cstdint>

#include "tga/tga.h"

// The one TGA file open at a time (a file descriptor, -1 when none).
extern int tga;

// Opens `name` as `tga` for reading and returns 1 when it is a regular file,
// with its size in *size. Returns 0, with `tga` left at -1, when it cannot be
// opened or is no regular file (a FIFO or device is never waited on).
int tga_openRegular(const char* name, std::uint64_t* size);

// Closes `tga`.
void tga_close();

// Reads the header and identification field of the open file `tga` into
// tgaheader, tgah and CIF. tgaheader is cleared first, so a file shorter than
// 18 bytes leaves zeros past its end. Returns 1 when all 18 bytes were read
// and the header is acceptable (tga_headerAcceptable), else 0.
int tga_readHeader();

// The same from the first `got` bytes of the file, at `head`.
int tga_headerFrom(const byte* head, std::uint64_t got);

// tga_readHeader, and when it returns 0 a description of the header
// (info_tgaheader, naming `name`).
int fread_tgaheader(const char* name);

// Sets canvas_tgah's Width and Height from the header of `name`, the first
// frame file, whether its header is acceptable or not (a rejected one is
// described). Returns 1 when it did, 0 when there is no name or the file
// cannot be opened (the canvas size then stays as it was).
int canvas_widthHeight(const char* name);
