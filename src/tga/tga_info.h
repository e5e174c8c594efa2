// Describing a rejected TGA header on standard output.
#pragma once

#include <cstddef>

#include "tga/tga.h"

// Prints the fields of tgah of the file `name` (shown as tga_printableName
// makes it), one line each in unsigned decimal, marking every field that
// makes quilmar refuse the file under `reading` with a "   **must be ..."
// line that names what it reads, then the identification text in CIF when
// the header announces one. The text is shown up to its first NUL as made
// safe by tga_printableText.
// TGA_READ_DEFAULT marks the type when it is not 2 and the pixel size when it
// is not 24. TGA_READ_ANY marks a type outside 1, 2, 3, 9, 10 and 11, a pixel
// size the type does not take (run-length grey takes no 1-bit pixels), and for types 1 and 9 a ColorMapType other
// than 1 and an entry size other than 15, 16, 24 and 32.
void info_tgaheader(const char* name, tga_reading reading);

// Writes `text` up to its first NUL into `out` with every byte that is not
// printable ASCII (below 0x20 or from 0x7F on) as "\xHH", two upper-case hex
// digits, so that the file's bytes cannot reach the console as control
// sequences, and every backslash doubled, so that the form reads back
// unambiguously. `out` must hold 4 x strlen(text) + 1 bytes.
void tga_printableText(const char* text, char* out);

// `name` with every byte below 0x20, the byte 0x7F and every C1 control
// byte (0x80 to 0x9F) that is not part of a well-formed UTF-8 sequence as
// "\xHH", and every backslash doubled, so that a file name cannot send
// control sequences to the console (a lone 0x9B is a terminal's CSI) or forge
// log lines. All other bytes, UTF-8 text among them (also where its
// continuation bytes lie in 0x80 to 0x9F), stay as they are, so a name
// without such bytes reads exactly as it is on disk.
// The text is held in one buffer of the module's own, valid until the next
// call, so that logging a frame allocates nothing; a name is shown up to its
// first TGA_NAME_MAX bytes, the longest path the system takes (PATH_MAX).
enum { TGA_NAME_MAX = 4096 };
const char* tga_printableName(const char* name);
