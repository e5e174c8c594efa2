// The sums' hot loops (adding rows, carrying, finishing) are built twice on
// x86-64: for every x86-64 processor (16-byte vectors) and for those with
// AVX2 (32-byte vectors, and three-operand forms of the 16-byte ones), and
// the program picks one when it starts, by what the processor has. Both come
// from the same source; the binary runs on any x86-64.
#pragma once

// ThreadSanitizer's runtime is not up yet when the loader runs the resolvers
// that pick a clone, and such a binary crashes before main: it gets one build.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SUMS_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SUMS_UNDER_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SUMS_UNDER_THREAD_SANITIZER)
#define SUMS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SUMS_VECTOR_CLONES
#endif

