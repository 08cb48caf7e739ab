/*
 * Decodes canonical standard base64 one four-symbol group at a time. A 256-entry table built at
 * compile time maps each byte to its six-bit value or to a marker. Each group's symbols are packed
 * into a 24-bit word, and the bytes they carry are appended to the output. Padding, symbol
 * validity and zero unused bits are checked per group, and the first problem found is returned as
 * text with its offset.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace vornalith {

namespace {

constexpr uint8_t kNotBase64 = 0xFF;

// Every byte starts as the marker, so only the 64 alphabet characters get values 0 to 63; '='
// stays unmapped and is handled by the padding logic.
constexpr std::array<uint8_t, 256> make_base64_values() {
  std::array<uint8_t, 256> values{};
  for (auto& v : values) v = kNotBase64;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[uint8_t(kAlphabet[i])] = uint8_t(i);
  return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = make_base64_values();

std::string describe_symbol(const char* what, char c, size_t offset) {
  char text[96];
  // The byte goes through uint8_t so a negative char prints as two hex digits rather than a
  // sign-extended value.
  std::snprintf(text, sizeof text, "%s 0x%02x at offset %zu", what, unsigned(uint8_t(c)), offset);
  return text;
}

}  // namespace

// Canonical standard base64: padding present and exact, unused bits of the last symbol zero.
// On failure returns the reason.
std::optional<std::string> decode_base64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) {
    return "invalid length " + std::to_string(text.size()) + " (not a multiple of 4)";
  }
  out.clear();
  // An upper bound: padding makes the real output up to two bytes shorter.
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Padding may only end the last group: "xx==" holds one byte, "xxx=" two.
    size_t symbols = 4;
    // For "QQ==" symbols is 2. For "Q=Q=" it is 3, and the '=' at position 1 then fails as a
    // misplaced padding symbol.
    if (last && text[at + 3] == '=') symbols = text[at + 2] == '=' ? 2 : 3;
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      if (k >= symbols) {
        if (c != '=') return describe_symbol("invalid padding symbol", c, at + k);
        continue;
      }
      const uint8_t v = kBase64Values[uint8_t(c)];
      if (v == kNotBase64) {
        return describe_symbol(c == '=' ? "misplaced padding symbol" : "invalid symbol", c, at + k);
      }
      // Symbol k fills bits 23-6k down to 18-6k, so the first symbol takes the top six bits of the
      // 24-bit word.
      bits |= uint32_t(v) << (18 - 6 * k);
    }
    const size_t bytes = symbols - 1;  // 4 symbols carry 3 bytes, 3 carry 2, 2 carry 1
    // With two symbols, bytes is 1 and the mask is (1<<16)-1. The last symbol's four low bits and
    // the two absent symbols must all be zero.
    const uint32_t unused_mask = (uint32_t(1) << (24 - 8 * bytes)) - 1;
    if (bits & unused_mask) {
      return describe_symbol("non-zero unused bits in symbol", text[at + symbols - 1],
                             at + symbols - 1);
    }
    for (size_t k = 0; k < bytes; ++k) out.push_back(char(bits >> (16 - 8 * k)));
  }
  // Empty input passes the length check and succeeds with an empty output.
  return std::nullopt;
}


}  // namespace vornalith
