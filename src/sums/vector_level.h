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

// A plain loop, one source built for the base level and for AVX2: LOOP, a
// function marked [[gnu::always_inline]], is inlined into one function of
// each level, where the compiler vectorises it with that level's
// instructions; vector_run runs the one of `level` (AVX2's at AVX-512 too,
// whose wider vectors the compiler would not use for such a loop by
// default).
template <auto LOOP, class... A>
void vector_runBase(A... a)
{
    LOOP(a...);
}

#if VECTOR_X86
template <auto LOOP, class... A>
VECTOR_FOR_AVX2 void vector_runAvx2(A... a)
{
    LOOP(a...);
}
#endif

template <auto LOOP, class... A>
void vector_run(vector_level level, A... a)
{
#if VECTOR_X86
    if (level >= VECTOR_AVX2) {
        vector_runAvx2<LOOP>(a...);
        return;
    }
#else
    (void)level;
#endif
    vector_runBase<LOOP>(a...);
}
