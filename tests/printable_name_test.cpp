// How a file name is shown in the log: control bytes escaped, UTF-8 text
// kept, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "tga/tga_info.h"

namespace {

// A C1 control byte (0x80 to 0x9F) is escaped where it stands alone, and
// kept where it continues a well-formed UTF-8 sequence; a byte that starts
// a sequence the bytes after it do not finish is kept as before.
TEST(PrintableName, C1BytesAreEscapedOutsideWellFormedUtf8)
{
    struct name_case {
        const char* what;
        const char* name;
        const char* shown;
    };
    const name_case cases[] = {
        {"a lone CSI", "a\x9B" "2J.tga", "a\\x9B2J.tga"},
        {"a lone NEL", "\x85.tga", "\\x85.tga"},
        {"the first and the last C1 byte", "\x80\x9F", "\\x80\\x9F"},
        {"U+0085 in UTF-8", "\xC2\x85.tga", "\xC2\x85.tga"},
        {"a two-byte letter ending in 0x80", "\xC4\x80.tga", "\xC4\x80.tga"},
        {"the euro sign", "\xE2\x82\xAC.tga", "\xE2\x82\xAC.tga"},
        {"a four-byte character", "\xF0\x90\x80\x80.tga", "\xF0\x90\x80\x80.tga"},
        {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a letter, then a lone continuation", "caf\xC3\xA9\x80", "caf\xC3\xA9\\x80"},
        {"a sequence cut short by a letter", "\xE2\x82x", "\xE2\\x82x"},
        {"a sequence cut short by the end", "\xF0\x90\x80", "\xF0\\x90\\x80"},
        {"an overlong two-byte form", "\xC0\x80", "\xC0\\x80"},
        {"an overlong three-byte form", "\xE0\x80\x80", "\xE0\\x80\\x80"},
        {"a surrogate", "\xED\xA0\x80", "\xED\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},
        {"no lead byte at all", "\xF5\x80", "\xF5\\x80"},
        {"high bytes that are no C1 control", "\xA0\xFF\xC3", "\xA0\xFF\xC3"},
        {"C0 bytes, DEL and a backslash as before", "\x1B[\x7F\\\n", "\\x1B[\\x7F\\\\\\x0A"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::string(tga_printableName(c.name)), c.shown);
    }
}

// The identification text keeps no byte from 0x7F on, UTF-8 or not.
TEST(PrintableName, TheIdentificationTextEscapesEveryHighByte)
{
    char out[4 * 8 + 1];
    tga_printableText("\xC2\x85\xC3\xA9", out);
    EXPECT_EQ(std::string(out), "\\xC2\\x85\\xC3\\xA9");
}

} // namespace
