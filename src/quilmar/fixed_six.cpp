/*
 * Takes the float's bits apart and goes on in integers alone: a value without fraction bits is
 * shifted up, another is scaled to millionths and rounded, and both end as decimal digits.
 */
#include "quilmar/fixed_six.h"

#include <cstdint>
#include <cstring>

std::size_t fixed_six(float v, char out[FIXED_SIX_BYTES])
{
    // A float is m x 2^e with m below 2^24: in millionths, m x 10^6 stays
    // below 2^44, and a shift by 45 or more leaves less than half of one.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = bits >> 31;
    const int stored_exponent = int((bits >> 23) & 0xFF);
    if (stored_exponent == 0xFF)
        return 0;
    // A stored exponent of 0 means no implicit leading bit, on the same scale as a stored exponent
    // of 1.
    const std::uint64_t m = (bits & 0x7FFFFF) | (stored_exponent ? 1u << 23 : 0);
    const int e = (stored_exponent ? stored_exponent : 1) - 150;
    std::uint64_t whole, millionths;
    if (e >= 0) {
        if (e > 39)
            return 0;
        whole = m << e;
        millionths = 0;
    } else {
        const int k = -e;
        const std::uint64_t scaled = m * 1000000u;
        std::uint64_t q = 0;
        if (k < 45) {
            q = scaled >> k;
            const std::uint64_t rest = scaled & ((std::uint64_t(1) << k) - 1), half = std::uint64_t(1) << (k - 1);
            // A tie goes to the even neighbour: 0.0078125 is 7812.5 millionths and stays 7812,
            // while 0.0234375, 23437.5 millionths, becomes 23438.
            if (rest > half || (rest == half && (q & 1)))
                q++;
        }
        whole = q / 1000000u;
        millionths = q % 1000000u;
    }
    char digits[24];
    int n = 0;
    // Digits come out lowest first; testing afterwards gives zero its one digit.
    do {
        digits[n++] = char('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    std::size_t length = 0;
    if (negative)
        out[length++] = '-';
    while (n > 0)
        out[length++] = digits[--n];
    out[length++] = '.';
    for (int place = 5; place >= 0; place--) {
        out[length + std::size_t(place)] = char('0' + millionths % 10);
        millionths /= 10;
    }
    length += 6;
    out[length] = '\0';
    return length;
}
