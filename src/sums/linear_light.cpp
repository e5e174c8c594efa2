#include "sums/linear_light.h"

#include <cmath>

// 16 entries a row, from v = 0.
constexpr std::array<word, 256> LINEAR_FROM_BYTE = {
    0, 20, 40, 60, 80, 99, 119, 139, 159, 179, 199, 219, 241, 264, 288, 313,
    340, 367, 396, 427, 458, 491, 526, 562, 599, 637, 677, 718, 761, 805, 851, 898,
    947, 997, 1048, 1101, 1156, 1212, 1270, 1330, 1391, 1453, 1517, 1583, 1651, 1720, 1790, 1863,
    1937, 2013, 2090, 2170, 2250, 2333, 2418, 2504, 2592, 2681, 2773, 2866, 2961, 3058, 3157, 3258,
    3360, 3464, 3570, 3678, 3788, 3900, 4014, 4129, 4247, 4366, 4488, 4611, 4736, 4864, 4993, 5124,
    5257, 5392, 5530, 5669, 5810, 5953, 6099, 6246, 6395, 6547, 6700, 6856, 7014, 7174, 7335, 7500,
    7666, 7834, 8004, 8177, 8352, 8528, 8708, 8889, 9072, 9258, 9445, 9635, 9828, 10022, 10219, 10417,
    10619, 10822, 11028, 11235, 11446, 11658, 11873, 12090, 12309, 12530, 12754, 12980, 13209, 13440, 13673, 13909,
    14146, 14387, 14629, 14874, 15122, 15371, 15623, 15878, 16135, 16394, 16656, 16920, 17187, 17456, 17727, 18001,
    18277, 18556, 18837, 19121, 19407, 19696, 19987, 20281, 20577, 20876, 21177, 21481, 21787, 22096, 22407, 22721,
    23038, 23357, 23678, 24002, 24329, 24658, 24990, 25325, 25662, 26001, 26344, 26688, 27036, 27386, 27739, 28094,
    28452, 28813, 29176, 29542, 29911, 30282, 30656, 31033, 31412, 31794, 32179, 32567, 32957, 33350, 33745, 34143,
    34544, 34948, 35355, 35764, 36176, 36591, 37008, 37429, 37852, 38278, 38706, 39138, 39572, 40009, 40449, 40891,
    41337, 41785, 42236, 42690, 43147, 43606, 44069, 44534, 45002, 45473, 45947, 46423, 46903, 47385, 47871, 48359,
    48850, 49344, 49841, 50341, 50844, 51349, 51858, 52369, 52884, 53401, 53921, 54445, 54971, 55500, 56032, 56567,
    57105, 57646, 58190, 58737, 59287, 59840, 60396, 60955, 61517, 62082, 62650, 63221, 63795, 64372, 64952, 65535,
};

namespace {

// v takes every M from the midpoint of L[v - 1] and L[v], rounded up so that
// an exact midpoint goes to v, up to just before the next midpoint. Filling
// one range after the other costs one step per entry, well within what
// compilers evaluate at compile time.
constexpr std::array<byte, 65536> inverse()
{
    std::array<byte, 65536> out{};
    unsigned m = 0;
    for (unsigned v = 0; v < 255; v++) {
        const unsigned next = (LINEAR_FROM_BYTE[v] + LINEAR_FROM_BYTE[v + 1] + 1u) / 2;
        for (; m < next; m++)
            out[m] = byte(v);
    }
    for (; m < out.size(); m++)
        out[m] = 255;
    return out;
}

} // namespace

constexpr std::array<byte, 65536> BYTE_FROM_LINEAR = inverse();

namespace {

constexpr linear_byteTables halves()
{
    linear_byteTables t{};
    for (unsigned v = 0; v < 256; v++) {
        t.low[v] = byte(LINEAR_FROM_BYTE[v] & 0xFF);
        t.high[v] = byte(LINEAR_FROM_BYTE[v] >> 8);
    }
    return t;
}

constexpr linear_byteTables BYTE_HALVES = halves();

} // namespace

const linear_byteTables& linear_byteHalves()
{
    return BYTE_HALVES;
}

word linear_mean(std::uint64_t sum, std::uint32_t n)
{
    return word((sum + n / 2) / n);
}

word linear_weightedMean(std::uint64_t weighted, std::uint64_t alpha_sum)
{
    if (alpha_sum == 0)
        return 0;
    return word((weighted + alpha_sum / 2) / alpha_sum);
}

namespace {

// The curve evaluated once, in double precision, where L is written out: it
// needs no table in the source, and its test checks it against L.
struct unit_table {
    word l[65536];
    unit_table()
    {
        for (unsigned u = 0; u < 65536; u++) {
            const double c = u / 65535.0;
            const double f = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            l[u] = word(std::lround(65535.0 * f));
        }
    }
};

const unit_table& units()
{
    static const unit_table table;
    return table;
}

// linear_encode16 for every m. first_above walks up with m: the first unit
// whose L16 is at least m (L16 rises, L16[65535] = 65535).
struct unit_inverse {
    word u[65536];
    explicit unit_inverse(const word* l)
    {
        unsigned first_above = 0;
        for (unsigned m = 0; m < 65536; m++) {
            while (l[first_above] < m)
                first_above++;
            if (l[first_above] == m || first_above == 0) {
                u[m] = word(first_above);
                continue;
            }
            unsigned below = first_above - 1;
            while (below > 0 && l[below - 1] == l[below])
                below--;
            u[m] = word(m - l[below] < l[first_above] - m ? below : first_above);
        }
    }
};

} // namespace

word linear_encode16(word m)
{
    static const unit_inverse inverse(linear_units());
    return inverse.u[m];
}

word linear_decode16(word u)
{
    return units().l[u];
}

const word* linear_units()
{
    return units().l;
}
