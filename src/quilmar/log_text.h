// The text of one log line, built in one buffer and written to standard
// output with one call: printf's parsing of a format at every part of a line
// cost a frame of 64x64 about as much as adding its pixels.
#pragma once

#include <cstddef>

#include "tga/tga_info.h"

// Room for a line's number, its name as tga_printableName shows it, and the
// words and total after them.
enum { LOG_TEXT_BYTES = 4 * TGA_NAME_MAX + 256 };

struct log_text {
    char bytes[LOG_TEXT_BYTES];
    std::size_t length;
};

void text_clear(log_text* t);

// Appends `s`, cut where the buffer ends.
void text_add(log_text* t, const char* s);

// Appends `s` right-aligned in `width` bytes, as printf's "%*s" does.
void text_addRight(log_text* t, const char* s, int width);

// Appends `v` right-aligned in `width` bytes, as printf's "%*d" does.
void text_addNumber(log_text* t, int v, int width);

// Writes the text to standard output in one call and clears it; a failure
// sets the stream's error indicator, as printf's would.
void text_write(log_text* t);
