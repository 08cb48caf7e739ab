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

namespace {

// Code units checked together on the ASCII fast path: one 8-byte word of Latin-1.
constexpr size_t kAsciiRun = 8;

// Appends the UTF-8 form of code points [0, n) of `units`; false at a surrogate.
template <class Unit>
bool append_utf8(const Unit* units, size_t n, std::string& out) {
  // The exact length first: sized for the worst case, the buffers of a batch's documents would
  // be up to three times their text, all written (zeroed) and given back at every call.
  size_t bytes = n;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = units[i];
    bytes += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
  }
  out.resize(bytes);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // Runs of ASCII (most of the text in many documents) eight units at a time.
    while (i + kAsciiRun <= n) {
      uint32_t any_high = 0;
      for (size_t k = 0; k < kAsciiRun; ++k) any_high |= units[i + k];
      if (any_high >= 0x80) break;
      for (size_t k = 0; k < kAsciiRun; ++k) o[at + k] = uint8_t(units[i + k]);
      at += kAsciiRun;
      i += kAsciiRun;
    }
    if (i >= n) break;
    const uint32_t c = units[i];
    if (c < 0x80) {
      o[at++] = uint8_t(c);
    } else if (c < 0x800) {
      o[at++] = uint8_t(0xC0 | (c >> 6));
      o[at++] = uint8_t(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      o[at++] = uint8_t(0xE0 | (c >> 12));
      o[at++] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      o[at++] = uint8_t(0x80 | (c & 0x3F));
    } else {
      o[at++] = uint8_t(0xF0 | (c >> 18));
      o[at++] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      o[at++] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      o[at++] = uint8_t(0x80 | (c & 0x3F));
    }
  }
  return true;
}

}  // namespace

bool utf8_from_code_units(int width, const void* units, size_t n, std::string& out) {
  switch (width) {
    case 1:
      return append_utf8(static_cast<const uint8_t*>(units), n, out);
    case 2:
      return append_utf8(static_cast<const uint16_t*>(units), n, out);
    default:
      return append_utf8(static_cast<const uint32_t*>(units), n, out);
  }
}

}  // namespace vornalith
