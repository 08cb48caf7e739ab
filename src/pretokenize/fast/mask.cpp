/*
 * Computes a 64-byte block's seven byte-class masks one byte at a time: the plain reference the
 * vector classifiers are checked against.
 */
#include "pretokenize/fast/mask.h"

namespace vornalith {

namespace {

namespace bc = byte_class;

constexpr unsigned kMaskBits = 64;  // one byte of text per bit of a mask

inline bool byte_in_range(uint8_t b, uint8_t first, uint8_t span) {
  // Bytes below first wrap to large values, so one compare checks both ends: '/' minus '0' gives
  // 0xFF, above 9.
  return uint8_t(b - first) <= span - 1;
}

}  // namespace

BlockClassMasks classify_block_scalar(const uint8_t* text, size_t pos) {
  BlockClassMasks m{};
  for (unsigned i = 0; i < kMaskBits; ++i) {
    const uint8_t b = text[pos + i];
    const uint64_t bit = uint64_t(1) << i;
    const bool newline = b == bc::kLineFeed || b == bc::kCarriageReturn;
    // Setting the case bit folds A-Z onto a-z; '@' becomes '`', still outside the range.
    if (byte_in_range(uint8_t(b | bc::kCaseBit), bc::kLetterFirst, bc::kLetterSpan)) {
      m.letter |= bit;
    }
    if (byte_in_range(b, bc::kDigitFirst, bc::kDigitSpan)) m.digit |= bit;
    if (b == bc::kSpace) m.space |= bit;
    // Excluding CR and LF keeps other_ws disjoint from newline.
    if (byte_in_range(b, bc::kAsciiWsFirst, bc::kAsciiWsSpan) && !newline) m.other_ws |= bit;
    if (newline) m.newline |= bit;
    if (b & bc::kTopBit) m.non_ascii |= bit;
    if (b == bc::kApostrophe) m.apostrophe |= bit;
  }
  return m;
}

}  // namespace vornalith
