// Byte tests and UTF-8 character steps shared by the fast pretokenizers' scalar matchers and block
// builders: ASCII classes by value (never a table look-up), runs of ASCII letters eight at a time,
// contraction suffixes, the character at a position, the first byte of the character before one,
// and whether the character at a position is White_Space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pretokenize/unicode.h"

namespace vornalith {

// Constant expressions, so that the kinds' ASCII class tables are built from the same tests.
constexpr bool ascii_letter(uint8_t b) {
  return uint8_t((b | 0x20) - 'a') <= 25;
}
constexpr bool ascii_digit(uint8_t b) {
  return uint8_t(b - '0') <= 9;
}
// 0x09-0x0D and 0x20: the ASCII White_Space.
constexpr bool ascii_space(uint8_t b) {
  return b == ' ' || uint8_t(b - 0x09) <= 4;
}
inline bool ascii_newline(uint8_t b) {
  return b == '\n' || b == '\r';
}
// Punctuation, symbols, the apostrophe and the controls outside 0x09-0x0D.
inline bool ascii_other(uint8_t b) {
  return b < 0x80 && !ascii_letter(b) && !ascii_digit(b) && !ascii_space(b);
}
// The space or an ASCII byte of class other: before a punctuation character, it keeps that
// character from being the one-character prefix of a word.
inline bool space_or_other(uint8_t b) {
  return b == ' ' || ascii_other(b);
}
inline bool continuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}
// The COARSE_CLASSES code of an ASCII byte.
inline uint8_t ascii_coarse_class(uint8_t b) {
  if (ascii_letter(b)) return kCoarseLetter;
  if (ascii_digit(b)) return kCoarseNumber;
  if (ascii_space(b)) return kCoarseWhiteSpace;
  return kCoarseOther;
}

// The contraction suffixes after an apostrophe, given in lower case: 's 't 'd 'm, and 'll 're 've.
inline bool contraction_letter(uint8_t lower) {
  return lower == 'd' || lower == 'm' || lower == 's' || lower == 't';
}
inline bool contraction_pair(uint8_t first, uint8_t second) {
  return (first == 'l' && second == 'l') || ((first == 'r' || first == 'v') && second == 'e');
}
// U+017F LATIN SMALL LETTER LONG S, which case-insensitive matching takes for the s of 's.
inline constexpr uint8_t kLongSLead = 0xC5;
inline constexpr uint8_t kLongSTail = 0xBF;
// The length, apostrophe included, of the contraction that the apostrophe at a (< len) begins when
// its letters match in either case and U+017F stands for s: 2 or 3, or 0 when none begins there.
inline size_t folded_contraction_length(const uint8_t* text, size_t len, size_t a) {
  if (a + 1 >= len) return 0;
  const uint8_t d = text[a + 1];
  const uint8_t lower = d | 0x20;
  if (contraction_letter(lower)) return 2;
  if (a + 2 >= len) return 0;
  const uint8_t e = text[a + 2];
  return contraction_pair(lower, e | 0x20) || (d == kLongSLead && e == kLongSTail) ? 3 : 0;
}

// The smallest lead byte of a valid multi-byte sequence (0xC0 and 0xC1 only start overlong ones).
inline constexpr uint8_t kFirstValidLead = 0xC2;
// Lead bytes from here on start four-byte sequences; no White_Space character has one.
inline constexpr uint8_t kFourByteLead = 0xF0;

// The top bit of each byte of a word: zero in a word of eight ASCII bytes.
inline constexpr uint64_t kWordTopBits = 0x8080808080808080ull;

// The bytes of a little-endian word that are not ASCII letters, as their top bits: zero for eight
// letters, else the lowest set bit / 8 is the index of the first byte that is no ASCII letter (a
// byte 0x80-0xFF included). Flags above a byte 0x80-0xFF may be wrong (a carry crosses into the
// next byte), the lowest one never is.
inline uint64_t non_letter_bytes(uint64_t w) {
  const uint64_t folded = w | 0x2020202020202020ull;       // A-Z onto a-z
  const uint64_t from_a = folded + 0x1F1F1F1F1F1F1F1Full;  // top bit: byte >= 'a'
  const uint64_t past_z = folded + 0x0505050505050505ull;  // top bit: byte > 'z'
  return ~(from_a & ~past_z) & kWordTopBits;
}

inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Moves q past the run of ASCII letters from it: eight bytes at a time while eight ASCII bytes
// remain (letters are by far the most frequent bytes of words), then byte by byte. Returns whether
// a byte 0x80-0xFF ends the run, where a word may go on with non-ASCII letters; inlined, the
// answer of the eight-byte steps is a constant, so the caller tests no byte again.
inline bool skip_ascii_letters(const uint8_t* text, size_t len, size_t& q) {
  for (uint64_t w; q + 8 <= len && ((w = load_word(text + q)) & kWordTopBits) == 0; q += 8) {
    if (const uint64_t stop = non_letter_bytes(w)) {
      q += __builtin_ctzll(stop) >> 3;
      return false;
    }
  }
  while (q < len && ascii_letter(text[q])) ++q;
  return q < len && text[q] >= 0x80;
}

// The (non-ASCII) character at pos: decoded in place when four bytes remain, so no sequence can be
// cut short there; near the end a sequence cut off by the end is one character U+10FFFF.
inline Utf8Char char_at(const uint8_t* text, size_t len, size_t pos) {
  return pos + 4 <= len ? decode_utf8_char_unchecked(text + pos) : decode_utf8_char(text, len, pos);
}

// The longest run of continuation bytes in valid UTF-8. Stepping back never goes further, which
// keeps a text of continuation bytes linear.
inline constexpr int kMaxContinuationStepBack = 3;

// The first byte of the character that ends right before q (q > 0): q - 1 stepped back over at most
// three continuation bytes, never below index 0 (which is taken whatever its byte).
inline size_t char_start_before(const uint8_t* text, size_t q) {
  size_t i = q - 1;
  for (int k = 0; k < kMaxContinuationStepBack && i > 0 && continuation(text[i]); ++k) --i;
  return i;
}

// Whether the character at q (q + 4 <= len) is White_Space (the same 25 code points in every class
// table). With `assume_ws` a byte 0x80-0xFF counts as White_Space unread: it may continue a
// character cut by a block edge, and the caller's answer for it is left undecided either way.
// Always inlined into the block builders, whose masks a call would spill.
[[gnu::always_inline]] inline bool whitespace_at(const uint8_t* text, size_t q, bool assume_ws) {
  const uint8_t b = text[q];
  if (b < 0x80) return ascii_space(b);
  if (assume_ws) return true;
  return coarse_class(coarse_classes(), decode_utf8_char_unchecked(text + q).code_point) ==
         kCoarseWhiteSpace;
}

}  // namespace vornalith
