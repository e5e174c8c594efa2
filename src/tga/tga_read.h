// Reading TGA files: opening a frame file, the header check, the canvas-size
// probe.
#pragma once

#include <cstdint>

#include "platform/file_watch.h"
#include "tga/tga.h"

// The TGA file that the procedures below open and read (a file descriptor,
// -1 when none). The frame reader holds several frames' files open at once,
// each under its own descriptor: this one is the file being opened and
// checked.
extern int tga;

// Opens `name` as `tga` for reading and returns 1 when it is a regular file,
// with its size in *size. Returns 0, with `tga` left at -1, when it cannot be
// opened or is no regular file (a FIFO or device is never waited on); errno
// is then the cause, or 0 for a file that is no regular file. With
// `version`, the file's version as it was opened goes there too.
int tga_openRegular(const char* name, std::uint64_t* size, file_version* version = nullptr);

// The same for a file descriptor of the caller's own: returns it, or -1.
int tga_openRegularFd(const char* name, std::uint64_t* size, file_version* version = nullptr);

// Closes `tga`.
void tga_close();

// Reads the header and identification field of the open file `tga` into
// tgaheader, tgah and CIF. tgaheader is cleared first, so a file shorter than
// 18 bytes leaves zeros past its end. Returns 1 when all 18 bytes were read
// and the header is acceptable under `reading` (tga_headerAcceptable), else 0.
int tga_readHeader(tga_reading reading);

// The same from the first `got` bytes of the file, at `head`: the header
// and as much of the identification field as they hold.
int tga_headerFrom(const byte* head, std::uint64_t got, tga_reading reading);

// tga_readHeader, and when it returns 0 a description of the header
// (info_tgaheader under `reading`, naming `name`).
int fread_tgaheader(const char* name, tga_reading reading);

// Sets canvas_tgah's Width and Height from the header of `name`, the first
// frame file, whether its header is acceptable under `reading` or not (a
// rejected one is described). Returns 1 when it did, 0 when there is no name
// or the file cannot be opened (the canvas size then stays as it was; errno
// as tga_openRegular leaves it).
int canvas_widthHeight(const char* name, tga_reading reading);
