/*
 * Tests processor features from the widest level down and keeps the first match for later calls.
 */
#include "sums/vector_level.h"

namespace {

vector_level detect()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    // Having avx512f without avx512vbmi falls through to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vbmi"))
        return VECTOR_AVX512;
    if (__builtin_cpu_supports("avx2"))
        return VECTOR_AVX2;
#endif
    return VECTOR_BASE;
}

} // namespace

vector_level vector_levelHere()
{
    // Concurrent first callers wait for one detection.
    static const vector_level here = detect();
    return here;
}
