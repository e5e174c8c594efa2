#include "tga/tga_info.h"

#include <cstdio>
#include <cstring>

#include "tga/tga.h"

// The "\xHH" form of every byte below 0x20, of 0x7F and, unless
// `high_as_is`, of every byte from 0x80 on; backslashes doubled.
static char* escaped(const char* text, char* out, bool high_as_is)
{
    static const char hex[] = "0123456789ABCDEF";
    for (; *text; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if ((c >= 0x20 && c < 0x7F) || (high_as_is && c >= 0x80)) {
            *out++ = char(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
    }
    *out = 0;
    return out;
}

void tga_printableText(const char* text, char* out)
{
    escaped(text, out, false);
}

std::string tga_printableName(const char* name)
{
    std::string out(4 * std::strlen(name), '\0');
    out.resize(std::size_t(escaped(name, out.data(), true) - out.data()));
    return out;
}

void info_tgaheader(const char* name)
{
    std::printf(" ERROR file %s\n", tga_printableName(name).c_str());
    std::printf("  CharacterIdentificationField %u\n", unsigned(tgah.CharacterIdentificationField));
    std::printf("  ColorMapType %u\n", unsigned(tgah.ColorMapType));
    std::printf("  ImageTypeCode %u\n", unsigned(tgah.ImageTypeCode));
    if (tgah.ImageTypeCode != 2)
        std::printf("   **must be type 2 - unmapped RGB\n");
    std::printf("  ColorMapOrigin %u\n", unsigned(tgah.ColorMapOrigin));
    std::printf("  ColorMapLength %u\n", unsigned(tgah.ColorMapLength));
    std::printf("  ColorMapEntrySize %u\n", unsigned(tgah.ColorMapEntrySize));
    std::printf("  XOrigin %u\n", unsigned(tgah.XOrigin));
    std::printf("  YOrigin %u\n", unsigned(tgah.YOrigin));
    std::printf("  Width %u\n", unsigned(tgah.Width));
    std::printf("  Height %u\n", unsigned(tgah.Height));
    std::printf("  ImagePixelSize %u\n", unsigned(tgah.ImagePixelSize));
    if (tgah.ImagePixelSize != 24)
        std::printf("   **must be 24 - 24 bit RGB\n");
    std::printf("  ImageDescriptorByte %u\n", unsigned(tgah.ImageDescriptorByte));
    if (tgah.ImageDescriptorByte == 32)
        std::printf("   upper left origin\n");
    else
        std::printf("   lower left origin\n");
    if (tgah.CharacterIdentificationField != 0) {
        char text[4 * sizeof CIF + 1];
        tga_printableText(CIF, text);
        std::printf("  CharacterIdentificationField:\n");
        std::printf("   '%s'\n", text);
    }
}
