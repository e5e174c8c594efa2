// Exact rounding of fractions to IEEE 754 binary floating point: a double's
// quotient decides only where its error bound leaves no doubt; near a tie
// the integers decide.
#pragma once

#include <cstdint>

// A binary interchange format: its stored fraction bits and exponent bias.
struct binary_format {
    int fraction_bits;
    int bias;
};
constexpr binary_format BINARY16 = {10, 15};  // half
constexpr binary_format BINARY32 = {23, 127}; // float

// The bits of the `format` number nearest to num / den, the one whose last
// fraction bit is 0 when num / den lies exactly halfway between two (ties to
// even), subnormal numbers included. 0 <= num <= den, 0 < den < 2^64: the
// value lies in [0, 1], where no rounding overflows.
std::uint32_t binary_nearest(std::uint64_t num, std::uint64_t den, binary_format format);

// A denominator shared by many fractions, with its reciprocal as a double
// worked out once.
struct binary_divisor {
    std::uint64_t den;
    double reciprocal;
    binary_format format;
};
binary_divisor binary_divisorOf(std::uint64_t den, binary_format format);

// binary_nearest(num, d.den, d.format), faster.
std::uint32_t binary_nearestOver(std::uint64_t num, const binary_divisor& d);

// The same number, found by integer division alone: the way binary_nearest
// takes near a tie, where a double's quotient cannot tell.
std::uint32_t binary_nearestExact(std::uint64_t num, std::uint64_t den, binary_format format);
