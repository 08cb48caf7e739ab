/*
 * Hashes a pretoken's two key words, either with the SSE4.2 CRC-32C instruction or with the same
 * CRC bit by bit for checking. The process form picks CRC-32C exactly when has_sse42() holds, so
 * records and cache agree.
 */
#include "pretokenize/fast/pretoken_key.h"

#include <nmmintrin.h>

#include "util/cpu.h"

namespace vornalith {

__attribute__((target("sse4.2"))) uint64_t pretoken_key_hash(uint64_t key_lo, uint64_t key_hi) {
  return _mm_crc32_u64(_mm_crc32_u64(0, key_lo), key_hi);
}

// Bitwise CRC-32C (reflected 0x82F63B78).
uint64_t pretoken_key_hash_portable(uint64_t key_lo, uint64_t key_hi) {
  constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;
  uint32_t crc = 0;
  for (uint64_t word : {key_lo, key_hi}) {
    for (int i = 0; i < 8; ++i) {
      crc ^= uint8_t(word >> (8 * i));
      // 0u - (crc & 1) is all ones when the low bit is set, so the polynomial is XORed in only
      // then.
      for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (kCastagnoliReflected & (0u - (crc & 1)));
    }
  }
  return crc;
}

KeyHash process_key_hash() { return has_sse42() ? KeyHash::Crc32c : KeyHash::Multiply; }

uint64_t pretoken_hash(uint64_t key_lo, uint64_t key_hi) {
  return has_sse42() ? pretoken_key_hash(key_lo, key_hi) : pretoken_multiply_hash(key_lo, key_hi);
}

}  // namespace vornalith
