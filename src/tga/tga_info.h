// Describing a rejected TGA header on standard output.
#pragma once

// Prints the fields of tgah (and the text in CIF) of the file `name`, marking
// the fields that make quilmar refuse it.
void info_tgaheader(const char* name);
