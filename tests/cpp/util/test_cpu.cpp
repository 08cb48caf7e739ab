#include <gtest/gtest.h>

#include "util/cpu.h"

namespace vornalith {
namespace {

TEST(CpuFeatures, BundlesAreConsistent) {
  const uint32_t f = cpu_features();
  EXPECT_TRUE(f & kCpuDetected);
  EXPECT_EQ(cpu_features(), f) << "the answer is cached and stable";
  // Every AVX-512 machine we target also has the AVX2 bundle.
  if (avx512_bundle()) {
    EXPECT_TRUE(avx2_bundle());
  }
  EXPECT_EQ(detect_cpu_features() | kCpuDetected, f);
}

}  // namespace
}  // namespace vornalith
