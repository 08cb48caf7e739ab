#include "util/cpu.h"

#include <cpuid.h>

namespace vornalith {

namespace {

uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

}  // namespace

uint32_t detect_cpu_features() {
  uint32_t a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return 0;
  const uint32_t max_leaf = a;
  uint32_t out = 0;

  __cpuid(1, a, b, c, d);
  if (c & bit_SSE4_2) out |= kSse42;
  if (c & bit_POPCNT) out |= kPopcnt;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool avx_cpu = (c & bit_AVX) != 0;

  // The OS must save XMM and YMM state (XCR0 bits 1, 2) for AVX2, and additionally the opmask
  // and ZMM state (bits 5, 6, 7) for AVX-512.
  uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  const bool os_avx = avx_cpu && (xcr0 & 0x6) == 0x6;
  const bool os_avx512 = os_avx && (xcr0 & 0xE0) == 0xE0;

  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & bit_BMI) out |= kBmi1;
    if (b & bit_BMI2) out |= kBmi2;
    if (os_avx && (b & bit_AVX2)) out |= kAvx2;
    if (os_avx512) {
      if (b & bit_AVX512F) out |= kAvx512f;
      if (b & bit_AVX512BW) out |= kAvx512bw;
      if (b & bit_AVX512VL) out |= kAvx512vl;
    }
  }

  if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000001) {
    __cpuid(0x80000001, a, b, c, d);
    if (c & bit_LZCNT) out |= kLzcnt;
  }
  return out;
}

}  // namespace vornalith
