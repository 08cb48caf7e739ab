// Strict decoding of standard base64 (RFC 4648 alphabet): "=" padding required to a multiple of
// four symbols, the unused bits of the last symbol zero, nothing else allowed anywhere (no white
// space). Used for .tiktoken tokens and SentencePiece character maps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornalith {

// Decodes `text` into `out`; on failure returns the reason ("invalid symbol 0x20 at offset 4").
std::optional<std::string> decode_base64(std::string_view text, std::string& out);

}  // namespace vornalith
