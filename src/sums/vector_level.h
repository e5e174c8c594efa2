// The vector instructions a loop of the sums may use. A loop written for a
// level runs on any processor that has it; the program runs each loop at the
// most the processor has, and the tests run every level the processor has,
// so the forms for lesser processors stay checked on greater ones.
#pragma once

enum vector_level {
    VECTOR_BASE,   // what every processor the program is built for has
    VECTOR_AVX2,   // x86-64 with AVX2: 32-byte vectors
    VECTOR_AVX512, // x86-64 with AVX-512 F, BW and VBMI: 64-byte vectors, byte permutes
};

// The most this processor has, found once.
vector_level vector_levelHere();

// What a function written for a level is built with, on x86-64: the
// functions of both levels exist where VECTOR_X86 is 1.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VECTOR_X86 1
#define VECTOR_FOR_AVX2 __attribute__((target("avx2")))
#define VECTOR_FOR_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi")))
#else
#define VECTOR_X86 0
#endif
