// Describing a rejected TGA header on standard output.
#pragma once

#include <cstddef>
#include <string>

// Prints the fields of tgah of the file `name` (shown as tga_printableName
// makes it), one line each in unsigned decimal, marking the type and pixel
// size when they make quilmar refuse the file, then the identification text
// in CIF when the header announces one.
// The text is shown up to its first NUL as made safe by tga_printableText.
void info_tgaheader(const char* name);

// Writes `text` up to its first NUL into `out` with every byte that is not
// printable ASCII (below 0x20 or from 0x7F on) as "\xHH", two upper-case hex
// digits, so that the file's bytes cannot reach the console as control
// sequences, and every backslash doubled, so that the form reads back
// unambiguously. `out` must hold 4 x strlen(text) + 1 bytes.
void tga_printableText(const char* text, char* out);

// `name` with every byte below 0x20 and the byte 0x7F as "\xHH" and every
// backslash doubled, so that a file name cannot send control sequences to the
// console or forge log lines. All other bytes, UTF-8 text among them, stay as
// they are, so a name without such bytes reads exactly as it is on disk.
std::string tga_printableName(const char* name);
