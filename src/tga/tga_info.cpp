#include "tga/tga_info.h"

#include "tga/tga.h"

void info_tgaheader(const char*)
{
}
