// Reading TGA files: the header check, the canvas-size probe, loading a frame.
#pragma once

#include "tga/tga.h"

// The one TGA file open at a time (a file descriptor, -1 when none).
extern int tga;

// The layout of the frame that imageLoad accepted last.
extern tga_layout tga_frame;

// Reads the header and identification field of the open file `tga` into
// tgaheader, tgah and CIF. tgaheader is cleared first, so a file shorter than
// 18 bytes leaves zeros past its end. Returns 1 when all 18 bytes were read
// and the header is type 2 with 24 bits per pixel; otherwise describes the
// header (info_tgaheader, naming `name`) and returns 0.
int fread_tgaheader(const char* name);

// Sets canvas_tgah's Width and Height from the header of `name`, the first
// frame file, whether its header is acceptable or not (a rejected one is
// described). Returns 1 when it did, 0 when there is no name or the file
// cannot be opened (the canvas size then stays as it was).
int canvas_widthHeight(const char* name);

// imageLoad reads a frame's pixel block on all bands of the pool, in chunks
// of as many whole stored rows as fit in this many bytes (at least one row): a
// chunk is still in the core's cache when image_rows uses it, and a read is
// long enough to cost little per byte.
enum { IMAGE_CHUNK_BYTES = 128 * 1024 };

// Receives each chunk once, while imageLoad reads the frame, on the thread
// that read it: stored rows [first, first + count), now in image. Chunks come
// in no fixed order, several at a time, never two with the same rows. When the
// frame turns out short after chunks were delivered, imageLoad hands every
// delivered chunk back once with `take_back` set (image still holds its rows)
// before it returns 0. nullptr: rows are only read.
typedef void (*image_rows_sink)(unsigned first, unsigned count, bool take_back);
extern image_rows_sink image_rows;

// Opens `name` and reads its pixel block, in stored order, into image. Returns
// 1 when the frame is a regular file with an acceptable header, the canvas
// size and all of its pixel data; then tga_frame says how its rows are stored.
// Returns 0 for any other file, which must be skipped; a rejected header is
// described. The file is closed again before returning.
int imageLoad(const char* name);

// Reads up to `length` bytes at `offset` of `fd`, retrying short reads;
// returns the number of bytes read (less only at end of file or on error).
unsigned long long read_at(int fd, void* buffer, unsigned long long length, unsigned long long offset);
