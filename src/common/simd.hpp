// Which vector code is built. On x86-64 every machine has SSE2, and the
// AVX2 and FMA versions of the hottest loops are chosen at load time; other
// machines, and the test build of the plain code (VEXMIRE_PORTABLE), run
// the plain loops, which give the same bytes and the same bits.
#pragma once

#if defined(__x86_64__) && !defined(VEXMIRE_PORTABLE)
#define VX_X86_SIMD 1
// An AVX2 clone beside the plain function, picked when the library loads.
#define VX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_X86_SIMD 0
#define VX_AVX2_CLONES
#endif
