// What a pretoken becomes for the pretoken cache: its two key words, its hash, and the home bucket
// that hash selects. The chunk fills write these into their records and prefetch the bucket; the
// cache (bpe/pretoken_cache.h) stores and probes the same keys in the same slot layout. One hash
// rule holds for the whole process, so a record always points at the bucket where its key lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/hash.h"

namespace vornalith {

// One slot of the cache: two make a 64-byte bucket.
struct CacheSlot {
  uint64_t key_lo;
  uint64_t key_hi;  // bytes 8..14 in bits 0-55, the length in bits 56-63
  uint64_t value;   // count in bits 0-6, arena flag in bit 7, ids or arena offset above
  uint64_t extra;
};
static_assert(sizeof(CacheSlot) == 32);

// Key words of a pretoken of 1 to 15 bytes.
struct PretokenKey {
  uint64_t lo;
  uint64_t hi;
};

inline PretokenKey make_pretoken_key(const uint8_t* bytes, size_t len) {
  uint8_t buf[16] = {};
  std::memcpy(buf, bytes, len);
  PretokenKey k;
  std::memcpy(&k.lo, buf, 8);
  std::memcpy(&k.hi, buf + 8, 8);
  k.hi |= uint64_t(len) << 56;
  return k;
}

// The two forms of the hash: CRC-32C where the processor has SSE4.2, the multiply form elsewhere.
enum class KeyHash { Crc32c, Multiply };

// CRC-32C of the two key words (what the SSE4.2 64-bit CRC32 instruction computes, no
// inversions). Requires SSE4.2.
uint64_t pretoken_key_hash(uint64_t key_lo, uint64_t key_hi);
// The same computed bit by bit, on any processor; for checking the instruction form.
uint64_t pretoken_key_hash_portable(uint64_t key_lo, uint64_t key_hi);

inline uint64_t pretoken_multiply_hash(uint64_t key_lo, uint64_t key_hi) {
  uint64_t m = (key_lo ^ ((key_hi << 39) | (key_hi >> 25))) * kFibonacciMultiplier;
  return m ^ (m >> 32);
}

// The process's form: CRC-32C with SSE4.2, the multiply form otherwise.
KeyHash process_key_hash();
// The process's hash of a key.
uint64_t pretoken_hash(uint64_t key_lo, uint64_t key_hi);

// The even slot index that starts the bucket where probing for a hash begins.
inline uint64_t home_bucket(uint64_t hash, uint64_t mask) { return hash & mask & ~uint64_t(1); }

}  // namespace vornalith
