// Building blocks of the hash functions that several tables share.
#pragma once

#include <cstdint>

namespace vornalith {

// Fibonacci hashing: multiply by 2^64 / golden ratio and keep the top bits.
inline constexpr uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ull;

// The two halves of the 128-bit product, xored: every bit of either factor reaches every bit of
// the result, so the low bits and the high bits of a hash built on it are both usable.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = (unsigned __int128)a * b;
  return uint64_t(product) ^ uint64_t(product >> 64);
}

}  // namespace vornalith
