// UTF-8 validation: a fast yes/no answer (simdjson's validator) and, for messages, where the
// standard decoder stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornalith {

bool valid_utf8(const uint8_t* data, size_t len);

// Where decoding stops: the start of the first ill-formed sequence and its length under the
// maximal-subpart rule (0 when the text ends inside a sequence); `valid` when there is none.
struct Utf8Stop {
  bool valid;
  size_t index;
  size_t error_len;
};
Utf8Stop first_utf8_error(const uint8_t* data, size_t len);

// first_utf8_error behind the fast check: the decoder runs only on bytes that fail it.
Utf8Stop find_utf8_error(const uint8_t* data, size_t len);

// The message of a document that is not UTF-8: "invalid UTF-8 in document: " and the decoder's
// description of its first error, "invalid utf-8 sequence of {error_len} bytes from index
// {index}", or "incomplete utf-8 byte sequence from index {index}" when error_len is 0.
std::string invalid_utf8_document_message(uint64_t index, size_t error_len);

// The bytes as text for messages: each ill-formed sequence (by the maximal-subpart rule) becomes
// U+FFFD, and so does a sequence cut off by the end.
std::string utf8_lossy(std::string_view bytes);

// The UTF-8 form of n code units of one width (1: Latin-1, 2: UCS-2, 4: UCS-4), as the
// interpreter stores text. False, with `out` unspecified, at a surrogate code point, which has no
// UTF-8 form.
bool utf8_from_code_units(int width, const void* units, size_t n, std::string& out);

}  // namespace vornalith
