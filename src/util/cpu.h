// Processor features, detected once per process (CPUID, with XGETBV to make sure the operating
// system saves the AVX and AVX-512 register state) and then read as a cached word.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornalith {

enum CpuFeature : uint32_t {
  kSse42 = 1u << 0,
  kAvx2 = 1u << 1,
  kBmi1 = 1u << 2,
  kBmi2 = 1u << 3,
  kLzcnt = 1u << 4,
  kPopcnt = 1u << 5,
  kAvx512f = 1u << 6,
  kAvx512bw = 1u << 7,
  kAvx512vl = 1u << 8,
  kCpuDetected = 1u << 31,  // set once detection has run
};

inline constexpr uint32_t kAvx2Bundle = kAvx2 | kBmi1 | kBmi2 | kLzcnt | kPopcnt;
inline constexpr uint32_t kAvx512Bundle =
    kAvx512f | kAvx512bw | kAvx512vl | kBmi1 | kBmi2 | kLzcnt | kPopcnt;

// Runs the detection; callers use cpu_features() instead.
uint32_t detect_cpu_features();

namespace detail {
inline std::atomic<uint32_t> cpu_word{0};
}

inline uint32_t cpu_features() {
  uint32_t w = detail::cpu_word.load(std::memory_order_relaxed);
  if (__builtin_expect(w == 0, 0)) {
    w = detect_cpu_features() | kCpuDetected;
    detail::cpu_word.store(w, std::memory_order_relaxed);
  }
  return w;
}

inline bool avx512_bundle() { return (cpu_features() & kAvx512Bundle) == kAvx512Bundle; }
inline bool avx2_bundle() { return (cpu_features() & kAvx2Bundle) == kAvx2Bundle; }
inline bool has_sse42() { return (cpu_features() & kSse42) != 0; }

}  // namespace vornalith
