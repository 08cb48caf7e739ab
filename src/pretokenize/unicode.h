// Unicode character classes for the pretokenizers, and the UTF-8 character step.
//
// Three packed per-code-point class tables, built once per process from the Unicode 17.0
// General_Category ranges (unicode_data.inc) and a fixed White_Space list, and never freed:
// COARSE_CLASSES (2 bits: letter, number, White_Space, other), MARK_CLASSES and CASE_CLASSES
// (4 bits each). A hot loop fetches a table once (coarse_classes() and friends; the first call in
// the process builds it) and then classifies a code point with coarse_class() / mark_class() /
// case_class(): one load, one shift, one mask. decode_utf8_char() turns the UTF-8 sequence at a
// byte with the top bit set into a code point and a length without validating it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace vornalith {

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;
inline constexpr size_t kCodePointCount = size_t{kMaxCodePoint} + 1;

// COARSE_CLASSES codes.
inline constexpr uint8_t kCoarseLetter = 0;
inline constexpr uint8_t kCoarseNumber = 1;
inline constexpr uint8_t kCoarseWhiteSpace = 2;
inline constexpr uint8_t kCoarseOther = 3;  // marks, punctuation and symbols included

// MARK_CLASSES codes.
inline constexpr uint8_t kMarkLetter = 0;
inline constexpr uint8_t kMarkNumber = 1;
inline constexpr uint8_t kMarkWhiteSpace = 2;
inline constexpr uint8_t kMarkMark = 3;
inline constexpr uint8_t kMarkPunctuationOrSymbol = 4;
inline constexpr uint8_t kMarkOther = 5;

// CASE_CLASSES codes.
inline constexpr uint8_t kCaseUpperOrTitle = 0;
inline constexpr uint8_t kCaseLower = 1;
inline constexpr uint8_t kCaseModifierOrOtherLetter = 2;
inline constexpr uint8_t kCaseMark = 3;
inline constexpr uint8_t kCaseNumber = 4;
inline constexpr uint8_t kCaseWhiteSpace = 5;
inline constexpr uint8_t kCaseOther = 6;

// Packed sizes: four code points per byte in the coarse table, two in the others.
inline constexpr size_t kCoarseTableBytes = kCodePointCount / 4;
inline constexpr size_t kNibbleTableBytes = kCodePointCount / 2;

// The General_Category values the class tables distinguish; all others count as "other".
// clang-format off
enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
};
// clang-format on

struct CategoryRange {
  uint32_t first;
  uint32_t last;  // inclusive
  GeneralCategory category;
};

// The Unicode 17.0 ranges of the categories above: sorted, disjoint, adjacent ranges of one
// category merged. Code points outside every range have some other category.
std::span<const CategoryRange> category_ranges();

// Builders: each allocates and fills a new packed table (kCoarseTableBytes or kNibbleTableBytes).
// Readers use the process-wide tables below; the builders are public for tests and timing.
std::unique_ptr<uint8_t[]> build_coarse_classes();
std::unique_ptr<uint8_t[]> build_mark_classes();
std::unique_ptr<uint8_t[]> build_case_classes();

// A packed class table built by its builder on first use and then shared, unchanged and never
// freed, by every thread. Readers racing the first build wait for it; later reads are one
// acquire load.
class UnicodeClassTable {
 public:
  using Builder = std::unique_ptr<uint8_t[]> (*)();

  explicit constexpr UnicodeClassTable(Builder build) : build_(build) {}
  UnicodeClassTable(const UnicodeClassTable&) = delete;
  UnicodeClassTable& operator=(const UnicodeClassTable&) = delete;

  // The table, building it first if this is the first use in the process.
  const uint8_t* get() {
    const uint8_t* table = table_.load(std::memory_order_acquire);
    if (table != nullptr) [[likely]]
      return table;
    return build_once();
  }

 private:
  const uint8_t* build_once();

  Builder build_;
  std::once_flag once_;
  std::atomic<const uint8_t*> table_{nullptr};
};

extern UnicodeClassTable COARSE_CLASSES;
extern UnicodeClassTable MARK_CLASSES;
extern UnicodeClassTable CASE_CLASSES;

inline const uint8_t* coarse_classes() {
  return COARSE_CLASSES.get();
}
inline const uint8_t* mark_classes() {
  return MARK_CLASSES.get();
}
inline const uint8_t* case_classes() {
  return CASE_CLASSES.get();
}

// Lookups into a table obtained above. cp must be at most kMaxCodePoint, which every decoded
// code point is (the decoders clamp), so a lookup never leaves the table.
inline uint8_t coarse_class(const uint8_t* table, uint32_t cp) {
  assert(cp <= kMaxCodePoint);
  return (table[cp >> 2] >> (2 * (cp & 3))) & 3;
}

namespace detail {
inline uint8_t nibble_class(const uint8_t* table, uint32_t cp) {
  assert(cp <= kMaxCodePoint);
  return (table[cp >> 1] >> (4 * (cp & 1))) & 15;
}
}  // namespace detail

inline uint8_t mark_class(const uint8_t* table, uint32_t cp) {
  return detail::nibble_class(table, cp);
}
inline uint8_t case_class(const uint8_t* table, uint32_t cp) {
  return detail::nibble_class(table, cp);
}

// One UTF-8 character: its code point and the number of bytes it takes (1 to 4).
struct Utf8Char {
  uint32_t code_point;
  size_t length;
};

// Decodes the sequence whose lead byte is at[0] (top bit set), reading at[0 .. length) with no
// end check: the caller knows that enough bytes follow (at least 4 covers every lead byte). The
// length comes from the lead byte alone (below 0xE0 two bytes, below 0xF0 three, else four) and
// continuation bytes are taken as they are; four-byte values are clamped to kMaxCodePoint so the
// result is always a valid table index.
inline Utf8Char decode_utf8_char_unchecked(const uint8_t* at) {
  const uint32_t a = at[0];
  if (a < 0xE0) return {((a & 0x1F) << 6) | (at[1] & 0x3Fu), 2};
  if (a < 0xF0) return {((a & 0x0F) << 12) | ((at[1] & 0x3Fu) << 6) | (at[2] & 0x3Fu), 3};
  const uint32_t cp =
      ((a & 0x07) << 18) | ((at[1] & 0x3Fu) << 12) | ((at[2] & 0x3Fu) << 6) | (at[3] & 0x3Fu);
  return {cp < kMaxCodePoint ? cp : kMaxCodePoint, 4};
}

// The byte length of the sequence whose lead byte a has the top bit set, as
// decode_utf8_char_unchecked takes it.
inline size_t utf8_sequence_length(uint8_t a) {
  return a < 0xE0 ? 2 : (a < 0xF0 ? 3 : 4);
}

namespace detail {
[[noreturn]] void utf8_position_out_of_range();
}  // namespace detail

// The character that starts at text[pos] (top bit set) of a text of len bytes, decoded as
// decode_utf8_char_unchecked does. A sequence cut short by the end of the text is one character
// U+10FFFF (class other in every table) covering the bytes that are left. pos >= len is an
// internal failure.
inline Utf8Char decode_utf8_char(const uint8_t* text, size_t len, size_t pos) {
  if (pos >= len) [[unlikely]]
    detail::utf8_position_out_of_range();
  const size_t need = utf8_sequence_length(text[pos]);
  if (len - pos < need) return {kMaxCodePoint, len - pos};
  return decode_utf8_char_unchecked(text + pos);
}

}  // namespace vornalith
