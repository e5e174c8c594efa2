/*
 * Prints a rejected header to standard output, with a note under each field that the chosen
 * reading refuses. The notes are worked out first, as pointers to fixed text or null, and printed
 * afterwards between the values. The header and identification text come from the shared tgah and
 * CIF, which must be loaded before the call. Names and identification text pass through one
 * escaping routine, which keeps UTF-8 for names only.
 */
#include "tga/tga_info.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "tga/tga.h"
#include "tga/tga_decode.h"

// The length of the well-formed UTF-8 sequence at `s` (2 to 4 bytes: no
// overlong form, no surrogate, nothing above U+10FFFF), or 0 when the bytes
// there are none. A NUL ends the text and is no continuation byte.
static int utf8_length(const unsigned char* s)
{
    unsigned char lead = s[0];
    // These bounds are for the second byte alone; later bytes are held to the plain range 0x80 to
    // 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    int length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 is overlong: E0 80 80 would spell U+0000. After 0xED
        // one above 0x9F is a surrogate: ED A0 80 would spell U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A NUL is below either lower bound, so the check ends here before a byte past the terminator
    // is read.
    if (s[1] < low || s[1] > high)
        return 0;
    for (int k = 2; k < length; k++)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return length;
}

// The "\xHH" form of every byte below 0x20, of 0x7F and of every byte from
// 0x80 on, backslashes doubled; with `names`, the bytes of well-formed UTF-8
// sequences and those from 0xA0 on are kept as they are, and only a C1
// control byte (0x80 to 0x9F) outside such a sequence is escaped.
static char* escaped(const char* text, char* out, bool names)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        unsigned char c = *s;
        // On 0 the byte is judged alone below: with `names`, a stray 0xC3 is kept because it is at
        // least 0xA0, while a stray 0x9B becomes "\x9B".
        int keep = names && c >= 0x80 ? utf8_length(s) : 0;
        if (keep > 0) {
            std::memcpy(out, s, std::size_t(keep));
            out += keep;
            s += keep;
            continue;
        }
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if ((c >= 0x20 && c < 0x7F) || (names && c >= 0xA0)) {
            *out++ = char(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
        s++;
    }
    *out = 0;
    return out;
}

void tga_printableText(const char* text, char* out)
{
    escaped(text, out, false);
}

const char* tga_printableName(const char* name)
{
    // One byte can grow to four characters, so the longest name takes 4 x 4096 + 1 = 16385 bytes
    // with its terminator.
    static char out[4 * TGA_NAME_MAX + 1];
    char cut[TGA_NAME_MAX + 1];
    std::size_t n = std::strlen(name);
    // The name is cut before it is escaped, so the buffer's bound holds and no "\xHH" form is
    // split.
    if (n > TGA_NAME_MAX) {
        std::memcpy(cut, name, TGA_NAME_MAX);
        cut[TGA_NAME_MAX] = 0;
        name = cut;
    }
    escaped(name, out, true);
    return out;
}

namespace {

// What -any finds wrong with a header, field by field.
struct any_marks {
    const char* map_type;
    const char* type;
    const char* entry_size;
    const char* pixel_size;
};

bool one_of(unsigned v, std::initializer_list<unsigned> values)
{
    for (unsigned w : values)
        if (v == w)
            return true;
    return false;
}

any_marks marks_under_any(const tga_header& h)
{
    any_marks m = {nullptr, nullptr, nullptr, nullptr};
    // Clearing the run-length bit pairs each packed type with its raw one: 10 becomes 2, 11
    // becomes 3.
    unsigned family = h.ImageTypeCode & ~unsigned(TGA_RUN_LENGTH);
    unsigned bits = h.ImagePixelSize;
    if (!one_of(h.ImageTypeCode, {1, 2, 3, 9, 10, 11})) {
        m.type = "   **must be type 1, 2, 3, 9, 10 or 11 - mapped, RGB or grey, raw or run-length\n";
        // An unknown type has no size list of its own, so the size is marked only when no type
        // takes it.
        if (!one_of(bits, {1, 8, 15, 16, 24, 32}))
            m.pixel_size = "   **must be 1, 8, 15, 16, 24 or 32\n";
    } else if (family == TGA_TRUE_COLOUR) {
        if (!one_of(bits, {15, 16, 24, 32}))
            m.pixel_size = "   **must be 15, 16, 24 or 32 - 16, 24 or 32 bit RGB\n";
    } else if (h.ImageTypeCode == TGA_GREY) {
        if (!one_of(bits, {1, 8, 16}))
            m.pixel_size = "   **must be 1, 8 or 16 - 1 or 8 bit grey, 8 bit grey and alpha\n";
    } else if (family == TGA_GREY) {
        // Only type 11 gets here, since type 3 was taken by the branch above.
        if (!one_of(bits, {8, 16}))
            m.pixel_size = "   **must be 8 or 16 - 8 bit grey, 8 bit grey and alpha\n";
    } else {
        // Types 1 and 9 are left. Their three checks are independent, so one header can collect
        // three marks.
        if (bits != 8)
            m.pixel_size = "   **must be 8 - 8 bit colour index\n";
        if (h.ColorMapType != 1)
            m.map_type = "   **must be 1 - a colour map\n";
        if (!one_of(h.ColorMapEntrySize, {15, 16, 24, 32}))
            m.entry_size = "   **must be 15, 16, 24 or 32 - 16, 24 or 32 bit map entries\n";
    }
    return m;
}

void mark(const char* line)
{
    if (line)
        std::printf("%s", line);
}

} // namespace

void info_tgaheader(const char* name, tga_reading reading)
{
    any_marks m = {nullptr, nullptr, nullptr, nullptr};
    if (reading == TGA_READ_ANY) {
        m = marks_under_any(tgah);
    } else {
        if (tgah.ImageTypeCode != 2)
            m.type = "   **must be type 2 - unmapped RGB\n";
        if (tgah.ImagePixelSize != 24)
            m.pixel_size = "   **must be 24 - 24 bit RGB\n";
    }
    std::printf(" ERROR file %s\n", tga_printableName(name));
    std::printf("  CharacterIdentificationField %u\n", unsigned(tgah.CharacterIdentificationField));
    std::printf("  ColorMapType %u\n", unsigned(tgah.ColorMapType));
    mark(m.map_type);
    std::printf("  ImageTypeCode %u\n", unsigned(tgah.ImageTypeCode));
    mark(m.type);
    std::printf("  ColorMapOrigin %u\n", unsigned(tgah.ColorMapOrigin));
    std::printf("  ColorMapLength %u\n", unsigned(tgah.ColorMapLength));
    std::printf("  ColorMapEntrySize %u\n", unsigned(tgah.ColorMapEntrySize));
    mark(m.entry_size);
    std::printf("  XOrigin %u\n", unsigned(tgah.XOrigin));
    std::printf("  YOrigin %u\n", unsigned(tgah.YOrigin));
    std::printf("  Width %u\n", unsigned(tgah.Width));
    std::printf("  Height %u\n", unsigned(tgah.Height));
    std::printf("  ImagePixelSize %u\n", unsigned(tgah.ImagePixelSize));
    mark(m.pixel_size);
    std::printf("  ImageDescriptorByte %u\n", unsigned(tgah.ImageDescriptorByte));
    if (tgah.ImageDescriptorByte == 32)
        std::printf("   upper left origin\n");
    else
        std::printf("   lower left origin\n");
    if (tgah.CharacterIdentificationField != 0) {
        // Room for the worst case, in which every byte of CIF is escaped to four characters.
        char text[4 * sizeof CIF + 1];
        tga_printableText(CIF, text);
        std::printf("  CharacterIdentificationField:\n");
        std::printf("   '%s'\n", text);
    }
}
