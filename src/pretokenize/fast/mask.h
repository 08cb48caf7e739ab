// The block classifier: the byte classes of 64 bytes of text as seven bit masks, bit i for the byte
// at pos + i. Every block builder starts from classify_block_avx2 or classify_block_avx512;
// classify_block_scalar is the plain reference that the vector forms are checked against. Below
// it, the bit arithmetic and the character walk that the builders of every kind share.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/mod.h"
#include "pretokenize/unicode.h"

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

// The byte tests behind the masks, shared by every classifier. Each range test is
// (byte - first) <= span - 1 on unsigned 8-bit values: one subtraction and one compare.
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

// The same byte tests on one 64-byte register, straight into mask registers.
VORNALITH_TARGET_AVX512 inline uint64_t in_range_avx512(__m512i v, uint8_t first, uint8_t span) {
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(char(first))),
                                _mm512_set1_epi8(char(span - 1)));
}

VORNALITH_TARGET_AVX512 inline uint64_t equal_to_avx512(__m512i v, uint8_t byte) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(char(byte)));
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

// The masks of text[pos .. pos + 64) with AVX-512, which the processor must have: one load, each
// byte test straight into a mask register. Inline, like the AVX2 form.
VORNALITH_TARGET_AVX512 inline BlockClassMasks classify_block_avx512(const uint8_t* text,
                                                                     size_t pos) {
  namespace bc = byte_class;
  using detail::equal_to_avx512;
  using detail::in_range_avx512;
  const __m512i v = _mm512_loadu_si512(text + pos);
  BlockClassMasks m;
  m.letter = in_range_avx512(_mm512_or_si512(v, _mm512_set1_epi8(char(bc::kCaseBit))),
                             bc::kLetterFirst, bc::kLetterSpan);
  m.digit = in_range_avx512(v, bc::kDigitFirst, bc::kDigitSpan);
  m.space = equal_to_avx512(v, bc::kSpace);
  m.newline = equal_to_avx512(v, bc::kLineFeed) | equal_to_avx512(v, bc::kCarriageReturn);
  m.other_ws = in_range_avx512(v, bc::kAsciiWsFirst, bc::kAsciiWsSpan) & ~m.newline;
  m.non_ascii = _mm512_movepi8_mask(v);
  m.apostrophe = equal_to_avx512(v, bc::kApostrophe);
  return m;
}

// ---------------------------------------------------------------------------------------------
// What the builders of every kind compute alike from the masks: bit arithmetic over the 64
// positions of a block, and the walk over the multi-byte characters that begin in it.

namespace block_bits {

using engine::bits_above;
using engine::bits_below;
using engine::bits_from;
using engine::lowest_bit;

inline constexpr unsigned kLastBit = kBlockBytes - 1;
// An apostrophe above this bit may need a byte beyond the block for its contraction, or would
// put the start after the contraction past bit 63.
inline constexpr unsigned kLastContractionBit = 60;

inline uint64_t bit(unsigned i) {
  return uint64_t(1) << i;
}
inline unsigned highest_bit(uint64_t m) {
  return kLastBit - unsigned(__builtin_clzll(m));
}
// Bit i set when position i - 1 is in x; bit 0 from the flag c (0 or 1), which stands for the
// character before the block.
inline uint64_t after(uint64_t x, uint64_t c) {
  return (x << 1) | c;
}

// The positions of `run` reached from a seed in it by steps of +1 through `run`: six doubling
// steps instead of a loop over the bits.
inline uint64_t extend_up(uint64_t seeds, uint64_t run) {
  uint64_t g = seeds & run, p = run;
  for (unsigned step = 1; step < kBlockBytes; step <<= 1) {
    g |= p & (g << step);
    p &= p << step;
  }
  return g;
}

// The first digit of every run of `digits` and every third one after it (\p{N}{1,3} on ASCII
// digits). A start moves 3, 6, 12, 24 and 48 positions on where the run is long enough (4, 7, 13,
// 25 and 49 digits ending at the bit).
inline uint64_t digit_group_starts(uint64_t digits) {
  constexpr unsigned kNumberGroup = 3;
  const uint64_t pairs = digits & (digits << 1);
  if (pairs == 0) return digits;  // every digit starts its own run
  uint64_t starts = digits & ~(digits << 1);
  uint64_t span = pairs & (pairs << 2);
  for (unsigned s = kNumberGroup; s < kBlockBytes; s <<= 1) {
    starts |= (starts << s) & span;
    span &= span << s;
  }
  return starts;
}

// \s*[\r\n]+ in the whitespace runs `ws` that hold the CR and LF bytes `newline_bits`: such a run
// is one pretoken up to its last CR or LF (`newline`: every CR and LF byte of the block); the rest
// of it begins a pretoken, and so does its last character, the highest of `char_firsts` (the first
// bytes of the run's characters) in the rest. Returns `ws_starts` with those runs settled.
// Always inlined: builders keep their masks in vector registers, which a call would spill.
[[gnu::always_inline]] VORNALITH_TARGET_BMI inline uint64_t newline_runs(uint64_t ws_starts,
                                                                         uint64_t newline_bits,
                                                                         uint64_t newline,
                                                                         uint64_t ws,
                                                                         uint64_t char_firsts) {
  while (newline_bits != 0) {
    const unsigned n = lowest_bit(newline_bits);
    const uint64_t gaps_below = ~ws & bits_below(n);
    const uint64_t gaps_above = ~ws & bits_above(n);
    const unsigned first = gaps_below ? highest_bit(gaps_below) + 1 : 0;
    const unsigned end = gaps_above ? lowest_bit(gaps_above) : unsigned(kBlockBytes);
    const uint64_t run = bits_from(first) & bits_below(end);
    ws_starts = (ws_starts & ~run) | bit(first);
    const unsigned cut = highest_bit(newline & run) + 1;
    if (cut < end) {
      const uint64_t rest = char_firsts & run & bits_from(cut);
      ws_starts |= bit(cut) | (rest != 0 ? bit(highest_bit(rest)) : 0);
    }
    newline_bits &= ~run;
  }
  return ws_starts;
}

// The first bytes of a block's multi-byte characters by length, and their other bytes (with those
// of a character before the block that reaches into it).
struct CharShapes {
  uint64_t lead2 = 0, lead3 = 0, lead4 = 0;
  uint64_t cont = 0;

  void add(unsigned z, size_t length, uint64_t span) {
    (length == 2 ? lead2 : length == 3 ? lead3 : lead4) |= bit(z);
    cont |= span & ~bit(z);
  }
  // For each first byte of a character in x, the bit of the character after it.
  uint64_t next_char(uint64_t x) const {
    return ((x & ~(lead2 | lead3 | lead4 | cont)) << 1) | ((x & lead2) << 2) | ((x & lead3) << 3) |
           ((x & lead4) << 4);
  }
};

// The whitespace characters of more than one byte, by the length of those that end inside the
// block; a cut one (or one of four bytes, which no valid one is) goes to `unsure` whole.
struct WideWhiteSpace {
  uint64_t first2 = 0, first3 = 0;

  // Whether the whitespace character at bit z is cut by the block end or has four bytes.
  static bool cut(unsigned z, uint8_t lead, size_t length) {
    return lead >= kFourByteLead || z + length > kBlockBytes;
  }
  void add(unsigned z, uint8_t lead, size_t length, uint64_t span, uint64_t& unsure) {
    if (cut(z, lead, length)) {
      unsure |= span;
    } else {
      (length == 2 ? first2 : first3) |= bit(z);
    }
  }
  // The first bytes of those right after which comes a position of `next`.
  uint64_t before(uint64_t next) const { return (first2 & (next >> 2)) | (first3 & (next >> 3)); }
  // The first bytes of those that end at bit 63.
  uint64_t at_end() const { return (first2 & bit(kLastBit - 1)) | (first3 & bit(kLastBit - 2)); }
};

// Walks the multi-byte characters that begin at the bits of `walk` (one step per character, not
// per byte): stray(z) for a byte 0x80-0xC1 at bit z, which begins no character, and
// each(z, lead, ch, span) for a character, `span` its bytes in the block. Decodes in place up to
// block + 66, inside the text by the kBuilderReach rule. (Where the compiler would leave the
// decoding a call, the builder is flattened.)
template <class Stray, class Each>
[[gnu::always_inline]] inline void walk_block_chars(const uint8_t* text, size_t block,
                                                    uint64_t walk, Stray&& stray, Each&& each) {
  while (walk != 0) {
    const unsigned z = lowest_bit(walk);
    const uint8_t lead = text[block + z];
    if (lead < kFirstValidLead) {
      stray(z);
      walk &= walk - 1;
      continue;
    }
    const Utf8Char ch = decode_utf8_char_unchecked(text + block + z);
    const uint64_t span = bits_below(unsigned(ch.length)) << z;  // bits past 63 dropped
    each(z, lead, ch, span);
    walk &= ~span;
  }
}

}  // namespace block_bits

}  // namespace vornalith
