/*
 * Builds a log line in a fixed buffer and sends it out with one fwrite. Text and padding are
 * clipped to the room left, so length never passes LOG_TEXT_BYTES and an overlong line loses its
 * tail silently. The bytes carry no terminating null: length alone marks the end, and it must be
 * set, as text_clear does, before the first append.
 */
#include "quilmar/log_text.h"

#include <cstdio>
#include <cstring>

namespace {

void add_bytes(log_text* t, const char* s, std::size_t n)
{
    const std::size_t room = LOG_TEXT_BYTES - t->length;
    if (n > room)
        n = room;
    std::memcpy(t->bytes + t->length, s, n);
    t->length += n;
}

void add_spaces(log_text* t, std::size_t n)
{
    const std::size_t room = LOG_TEXT_BYTES - t->length;
    if (n > room)
        n = room;
    std::memset(t->bytes + t->length, ' ', n);
    t->length += n;
}

void add_right(log_text* t, const char* s, std::size_t n, int width)
{
    if (width > 0 && n < std::size_t(width))
        add_spaces(t, std::size_t(width) - n);
    add_bytes(t, s, n);
}

} // namespace

void text_clear(log_text* t)
{
    t->length = 0;
}

void text_add(log_text* t, const char* s)
{
    add_bytes(t, s, std::strlen(s));
}

void text_addRight(log_text* t, const char* s, int width)
{
    add_right(t, s, std::strlen(s), width);
}

void text_addNumber(log_text* t, int v, int width)
{
    // Digits are filled in from the end: -45 stores 5, 4 and then the sign, leaving n at 9 and
    // three bytes to append. The ten digits and sign of a 32-bit int fit.
    char digits[12];
    std::size_t n = sizeof digits;
    // In unsigned arithmetic, so that the most negative int has its digits too.
    unsigned magnitude = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do {
        digits[--n] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (v < 0)
        digits[--n] = '-';
    add_right(t, digits + n, sizeof digits - n, width);
}

void text_write(log_text* t)
{
    if (t->length > 0)
        std::fwrite(t->bytes, 1, t->length, stdout);
    t->length = 0;
}
