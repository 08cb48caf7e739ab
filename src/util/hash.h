// Building blocks of the hash functions that several tables share.
#pragma once

#include <cstdint>

namespace vornalith {

// Fibonacci hashing: multiply by 2^64 / golden ratio and keep the top bits.
inline constexpr uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ull;

}  // namespace vornalith
