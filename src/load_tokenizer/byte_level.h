// The byte-level alphabet of byte-level BPE documents: every byte is written as one printable
// character, so that vocabulary and merge strings are text. The loader turns them back into bytes.
#pragma once

#include <string>
#include <string_view>

namespace vornalith {

// The bytes a vocabulary or merge string stands for: one byte per character when every
// character is in the alphabet, else the string's own UTF-8 bytes. `text` is valid UTF-8.
void byte_level_decode(std::string_view text, std::string& out);

}  // namespace vornalith
