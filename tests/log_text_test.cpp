// A log line built in one buffer has the bytes printf's "%4d %12s " gave
// it, for numbers and names of every width, and never writes past its end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "quilmar/log_text.h"

namespace {

// Takes exactly t.length bytes, so a wrong length shows up in the comparison and no terminating
// zero is needed.
std::string text_of(const log_text& t)
{
    return std::string(t.bytes, t.length);
}

TEST(LogText, NumbersAreRightAlignedAsPrintfDoesThem)
{
    // The width is a minimum: 10000 in 4 keeps its five digits. INT_MIN is here because its
    // magnitude does not fit in an int.
    const struct { int value, width; } cases[] = {
        {1, 4}, {9, 4}, {10, 4}, {999, 4}, {9999, 4}, {10000, 4}, {123456789, 4},
        {0, 4}, {-1, 4}, {-999, 4}, {INT_MAX, 4}, {INT_MIN, 4}, {42, 0}, {42, 1}, {7, 12},
    };
    // One buffer serves every case, so each must start with text_clear or the earlier text would
    // stay in front.
    static log_text t;
    for (const auto& c : cases) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%*d", c.width, c.value);
        text_clear(&t);
        text_addNumber(&t, c.value, c.width);
        EXPECT_EQ(text_of(t), expected) << c.value << " in " << c.width;
    }
}

TEST(LogText, NamesAreRightAlignedAsPrintfDoesThem)
{
    // Twelve bytes fill the field exactly, thirteen overrun it uncut. Padding counts bytes, not
    // letters: the accented name has 9 bytes and gets 3 spaces.
    const char* names[] = {"", "a.tga", "frame001.tga", "frame0001.tga", "a very long name of a frame.tga",
                           "caf\xC3\xA9.tga"};
    static log_text t;
    for (const char* name : names) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "%4d %12s loaded... ", 3, name);
        text_clear(&t);
        text_addNumber(&t, 3, 4);
        text_add(&t, " ");
        text_addRight(&t, name, 12);
        text_add(&t, " loaded... ");
        EXPECT_EQ(text_of(t), expected) << name;
    }
}

TEST(LogText, TextBeyondTheBufferIsCutAtItsEnd)
{
    static log_text t;
    const std::string long_text(LOG_TEXT_BYTES - 3, 'x');
    text_clear(&t);
    text_add(&t, long_text.c_str());
    // Six spaces come before the six letters, but only three bytes are free, so no letter fits.
    text_addRight(&t, "abcdef", 12);
    EXPECT_EQ(t.length, std::size_t(LOG_TEXT_BYTES));
    EXPECT_EQ(text_of(t), long_text + "   ");
    text_addNumber(&t, 12345, 8);
    text_add(&t, "more");
    EXPECT_EQ(t.length, std::size_t(LOG_TEXT_BYTES));
}

} // namespace
