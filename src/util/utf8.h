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

// The bytes as text for messages: each ill-formed sequence (by the maximal-subpart rule) becomes
// U+FFFD, and so does a sequence cut off by the end.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vornalith
