// The normalizer of SentencePiece models: a list of steps (prepend, replace, replace runs of
// spaces, strip white space, precompiled character map) run in order over a text. A step that
// finds nothing to change passes its input on without copying it, so a list that changes nothing
// copies nothing.
//
// The precompiled character map (`Charsmap`) is a double-array trie over UTF-8 byte strings whose
// leaves point into a block of NUL-terminated replacement texts. Text is mapped one extended
// grapheme cluster at a time; a step built with build_precompiled_step also keeps the answers for
// single ASCII bytes, so that text made of printable ASCII is copied in runs without the trie.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornalith {

// The trie units and the replacement texts of a parsed precompiled_charsmap. A unit holds, from
// the low bit: the label byte that leads into it (8 bits), has_leaf, a shift flag and the offset
// base (21 bits); leaf units have the top bit set and hold a value in the other 31 bits: the
// offset of their replacement in `replacement_texts`.
struct Charsmap {
  std::vector<uint32_t> trie_units;
  std::string replacement_texts;  // valid UTF-8
};

// The replacement of the shortest prefix of `key` (read up to its first NUL byte) that the trie
// holds; none when it holds no prefix. A node or leaf outside the blob means "not held", so a
// malformed trie never reads out of bounds.
std::optional<std::string_view> charsmap_lookup(const Charsmap& map, std::string_view key);

// Appends the normalized form of `text` (valid UTF-8) to `out`: each grapheme cluster shorter than
// 6 bytes whose lookup gives a replacement becomes that replacement; in every other cluster each
// character becomes its own replacement, or stays.
void charsmap_normalize(const Charsmap& map, std::string_view text, std::string& out);

// Whether every leaf of the trie points at the start of a character inside `replacement_texts`
// (the condition under which every lookup answers valid UTF-8), and there is a root unit.
bool charsmap_is_sound(const Charsmap& map);

struct PrependStep {
  std::string prepend;
};
struct ReplaceStep {
  std::string pattern;
  std::string content;
};
// Every run of two or more spaces becomes `content` once.
struct ReplaceSpaceRunsStep {
  std::string content;
};
// Removes White_Space characters from the start and/or the end.
struct StripStep {
  bool strip_left;
  bool strip_right;
};
struct PrecompiledStep {
  Charsmap charsmap;
  // Byte b's replacement when the map changes the one-byte text b (an empty one deletes it).
  std::array<std::optional<std::string>, 128> ascii_map;
  std::optional<std::string> crlf_replacement;  // the map's answer for "\r\n"
  // No printable ASCII byte (0x20 to 0x7E) is changed: runs of them are copied as they stand.
  bool printable_ascii_unchanged = true;
};

using NormalizerStep =
    std::variant<PrependStep, ReplaceStep, ReplaceSpaceRunsStep, StripStep, PrecompiledStep>;

// Derives the ASCII table, the "\r\n" answer and the fast-path flag of a character map.
PrecompiledStep build_precompiled_step(Charsmap map);

// Replace " " by "▁": the step that, alone or after Prepend("▁"), the encoder can fuse into word
// splitting.
bool is_space_to_metaspace_replace(const NormalizerStep& step);

// The result of normalizing: the caller's text itself when nothing changed it, else a new text.
class NormalizedText {
 public:
  explicit NormalizedText(std::string_view unchanged) : borrowed_(unchanged) {}
  explicit NormalizedText(std::string changed) : owned_(std::move(changed)), is_owned_(true) {}

  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }
  bool changed() const { return is_owned_; }

 private:
  std::string_view borrowed_;
  std::string owned_;
  bool is_owned_ = false;
};

// Runs the steps in order over `text` (valid UTF-8).
NormalizedText apply_normalizer(const std::vector<NormalizerStep>& steps, std::string_view text);

// Byte lengths of the White_Space characters at the start and at the end of valid UTF-8 text.
size_t leading_white_space(std::string_view text);
size_t trailing_white_space(std::string_view text);

}  // namespace vornalith
