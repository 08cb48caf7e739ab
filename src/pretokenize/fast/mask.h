// The block classifier: the byte classes of 64 bytes of text as seven bit masks, bit i for the byte
// at pos + i. Every AVX2 block builder starts from classify_block_avx2; classify_block_scalar is
// the plain reference that the vector form is checked against.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Code for one processor bundle, in a binary built for every x86-64: the block builders run only
// when the matching bundle holds (BMI1, BMI2, LZCNT and POPCNT come with both).
#define VORNALITH_TARGET_BMI __attribute__((target("bmi,bmi2,lzcnt,popcnt")))
#define VORNALITH_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt")))
#define VORNALITH_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2,lzcnt,popcnt")))

namespace vornalith {

// Pairwise disjoint; a byte in none of them is other ASCII (punctuation, symbols, the controls
// outside 0x09-0x0D, 0x7F).
struct BlockClassMasks {
  uint64_t letter;      // A-Z, a-z
  uint64_t digit;       // 0-9
  uint64_t space;       // 0x20
  uint64_t other_ws;    // 0x09, 0x0B, 0x0C
  uint64_t newline;     // 0x0A, 0x0D
  uint64_t non_ascii;   // 0x80-0xFF
  uint64_t apostrophe;  // 0x27
};

// The byte tests behind the masks, shared by every classifier (the AVX-512 builders classify
// inline). Each range test is (byte - first) <= span - 1 on unsigned 8-bit values: one
// subtraction and one compare.
namespace byte_class {
inline constexpr uint8_t kCaseBit = 0x20;  // OR-ing it folds A-Z onto a-z
inline constexpr uint8_t kLetterFirst = 'a';
inline constexpr uint8_t kLetterSpan = 26;
inline constexpr uint8_t kDigitFirst = '0';
inline constexpr uint8_t kDigitSpan = 10;
inline constexpr uint8_t kAsciiWsFirst = 0x09;  // 0x09-0x0D: the ASCII control whitespace
inline constexpr uint8_t kAsciiWsSpan = 5;
inline constexpr uint8_t kSpace = 0x20;
inline constexpr uint8_t kLineFeed = 0x0A;
inline constexpr uint8_t kCarriageReturn = 0x0D;
inline constexpr uint8_t kApostrophe = 0x27;
inline constexpr uint8_t kTopBit = 0x80;  // set in every byte of a multi-byte character
}  // namespace byte_class

// The masks of text[pos .. pos + 64), one byte at a time: the reference for the vector forms.
BlockClassMasks classify_block_scalar(const uint8_t* text, size_t pos);

namespace detail {

inline constexpr size_t kAvx2Bytes = 32;  // one AVX2 register of bytes

// One bit per byte of v: (v - first) <= span - 1 as unsigned 8-bit values.
VORNALITH_TARGET_AVX2 inline uint32_t in_range_avx2(__m256i v, uint8_t first, uint8_t span) {
  const __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8(char(first)));
  const __m256i capped = _mm256_min_epu8(t, _mm256_set1_epi8(char(span - 1)));
  return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(capped, t)));
}

VORNALITH_TARGET_AVX2 inline uint32_t equal_to_avx2(__m256i v, uint8_t byte) {
  return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(byte)))));
}

struct HalfBlockMasks {
  uint32_t letter, digit, space, other_ws, newline, non_ascii, apostrophe;
};

VORNALITH_TARGET_AVX2 inline HalfBlockMasks classify_half_avx2(const uint8_t* at) {
  namespace bc = byte_class;
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  HalfBlockMasks h;
  h.letter = in_range_avx2(_mm256_or_si256(v, _mm256_set1_epi8(char(bc::kCaseBit))),
                           bc::kLetterFirst, bc::kLetterSpan);
  h.digit = in_range_avx2(v, bc::kDigitFirst, bc::kDigitSpan);
  h.space = equal_to_avx2(v, bc::kSpace);
  h.newline = equal_to_avx2(v, bc::kLineFeed) | equal_to_avx2(v, bc::kCarriageReturn);
  h.other_ws = in_range_avx2(v, bc::kAsciiWsFirst, bc::kAsciiWsSpan) & ~h.newline;
  h.non_ascii = uint32_t(_mm256_movemask_epi8(v));
  h.apostrophe = equal_to_avx2(v, bc::kApostrophe);
  return h;
}

inline uint64_t join_halves(uint32_t lo, uint32_t hi) {
  return uint64_t(lo) | (uint64_t(hi) << 32);
}

}  // namespace detail

// The masks of text[pos .. pos + 64) with AVX2, which the processor must have. Inline, so that a
// builder keeps the masks in registers.
VORNALITH_TARGET_AVX2 inline BlockClassMasks classify_block_avx2(const uint8_t* text, size_t pos) {
  using detail::join_halves;
  const detail::HalfBlockMasks lo = detail::classify_half_avx2(text + pos);
  const detail::HalfBlockMasks hi = detail::classify_half_avx2(text + pos + detail::kAvx2Bytes);
  return {join_halves(lo.letter, hi.letter),        join_halves(lo.digit, hi.digit),
          join_halves(lo.space, hi.space),          join_halves(lo.other_ws, hi.other_ws),
          join_halves(lo.newline, hi.newline),      join_halves(lo.non_ascii, hi.non_ascii),
          join_halves(lo.apostrophe, hi.apostrophe)};
}

}  // namespace vornalith
