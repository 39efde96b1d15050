// Which vector code is built, and which of it this machine runs. On x86-64
// every machine has SSE2; the AVX2 clones of the hottest loops are chosen
// at load time, and code written for AVX2 with FMA runs where
// has_avx2_fma() says so. Other machines, and the test build of the plain
// code (VEXMIRE_PORTABLE), run the plain loops, which give the same bytes
// and the same bits. This is the one place that asks the processor.
#pragma once

#if defined(__x86_64__) && !defined(VEXMIRE_PORTABLE)
#define VX_X86_SIMD 1
// An AVX2 clone beside the plain function, picked when the library loads.
#define VX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
// A function written for AVX2 with FMA; call it only where has_avx2_fma().
#define VX_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define VX_X86_SIMD 0
#define VX_AVX2_CLONES
#endif

namespace vexmire::simd {

// Whether this machine runs code built for AVX2 with FMA; asked once.
inline bool has_avx2_fma() noexcept {
#if VX_X86_SIMD
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace vexmire::simd
