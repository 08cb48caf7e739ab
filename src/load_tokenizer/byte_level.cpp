#include "load_tokenizer/byte_level.h"

#include <array>
#include <cstdint>

#include "pretokenize/unicode.h"

namespace vornalith {

namespace {


// The byte-level alphabet: every byte is shown as one printable character. The 188 printable
// bytes stand for themselves; the other 68, in increasing order, take U+0100 onwards.
constexpr uint32_t kAlphabetEnd = 0x144;  // one past the highest alphabet character, U+0143
constexpr int16_t kNotInAlphabet = -1;

constexpr std::array<int16_t, kAlphabetEnd> make_alphabet_inverse() {
  std::array<int16_t, kAlphabetEnd> inverse{};
  for (auto& b : inverse) b = kNotInAlphabet;
  uint32_t next = 0x100;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    inverse[printable ? b : next++] = int16_t(b);
  }
  return inverse;
}
constexpr std::array<int16_t, kAlphabetEnd> kAlphabetInverse = make_alphabet_inverse();

// The byte a character of the alphabet stands for, reading one character of the valid UTF-8
// text at `at`; kNotInAlphabet for any other character. `length` gets the character's length.
int byte_level_chars_next(std::string_view text, size_t at, size_t& length) {
  const uint8_t c = uint8_t(text[at]);
  if (c < 0x80) {
    length = 1;
    return kAlphabetInverse[c];
  }
  const Utf8Char ch =
      decode_utf8_char(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at);
  length = ch.length;
  return ch.code_point < kAlphabetEnd ? kAlphabetInverse[ch.code_point] : kNotInAlphabet;
}

}  // namespace

void byte_level_decode(std::string_view text, std::string& out) {
  out.clear();
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += length) {
    if (byte_level_chars_next(text, at, length) == kNotInAlphabet) {
      out.assign(text);
      return;
    }
  }
  for (size_t at = 0; at < text.size(); at += length) {
    out += char(byte_level_chars_next(text, at, length));
  }
}

}  // namespace vornalith
