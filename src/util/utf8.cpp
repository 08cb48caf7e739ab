#include "util/utf8.h"

#include <simdjson.h>

#include "util/error.h"

namespace vornalith {

bool valid_utf8(const uint8_t* data, size_t len) {
  return simdjson::validate_utf8(reinterpret_cast<const char*>(data), len);
}

Utf8Stop first_utf8_error(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;        // continuation bytes after the lead byte
    uint8_t lo = 0x80;  // allowed range of the first continuation byte
    uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong below
      if (c == 0xED) hi = 0x9F;  // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong below
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
      return {false, i, 1};
    }
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return {false, i, 0};
      const uint8_t b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) return {false, i, k};
    }
    i += need + 1;
  }
  return {true, n, 0};
}

Utf8Stop find_utf8_error(const uint8_t* data, size_t len) {
  if (valid_utf8(data, len)) return {true, len, 0};
  const Utf8Stop stop = first_utf8_error(data, len);
  if (stop.valid) {
    internal_failure("the UTF-8 validator rejected " + std::to_string(len) +
                     " bytes that the decoder accepts");
  }
  return stop;
}

std::string invalid_utf8_document_message(uint64_t index, size_t error_len) {
  const std::string at = " from index " + std::to_string(index);
  return "invalid UTF-8 in document: " +
         (error_len == 0 ? "incomplete utf-8 byte sequence" + at
                         : "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes" + at);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Stop stop = first_utf8_error(s + at, bytes.size() - at);
    if (stop.valid) {
      out.append(bytes.substr(at));
      break;
    }
    out.append(bytes.substr(at, stop.index));
    out += "\xEF\xBF\xBD";
    at += stop.index + (stop.error_len == 0 ? bytes.size() - at - stop.index : stop.error_len);
  }
  return out;
}

}  // namespace vornalith
