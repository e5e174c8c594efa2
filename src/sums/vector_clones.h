// The sums' hot loops (adding rows, carrying, finishing) are built twice on
// x86-64: for every x86-64 processor (16-byte vectors) and for those with
// AVX2 (32-byte vectors, and three-operand forms of the 16-byte ones), and
// the program picks one when it starts, by what the processor has. Both come
// from the same source; the binary runs on any x86-64.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SUMS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SUMS_VECTOR_CLONES
#endif

