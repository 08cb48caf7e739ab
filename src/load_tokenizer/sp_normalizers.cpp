// SentencePiece normalizers from tokenizer.json: Strip, Prepend, Replace (a literal or the one
// regex " {2,}"), Precompiled, and Sequences of them. Every other normalizer is refused.
#include <cstring>

#include "load_tokenizer/json_reader.h"
#include "load_tokenizer/sentencepiece.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace vornalith {

namespace {

// The one regular expression a Replace may carry: runs of two or more spaces.
constexpr std::string_view kSpaceRunsRegex = " {2,}";
// A blob starts with the u32 size of its trie, in bytes.
constexpr size_t kTrieSizeBytes = 4;
// Each trie unit is four bytes, so the unit count is the declared trie size divided by four,
// rounded down.
constexpr size_t kUnitBytes = 4;

// A blob that is too short, texts that are not UTF-8 and a trie that fails the soundness check all
// produce this one message.
ErrorReport charsmap_parse_error(SourcePlace where = SourcePlace::current()) {
  return ErrorReport("Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap",
                     where);
}

// Builds the value from the four bytes at `at` in little-endian order whatever the host order is,
// so bytes 08 00 00 00 read as 8. The caller must make sure four bytes can be read.
uint32_t read_u32_le(const char* at) {
  const auto* b = reinterpret_cast<const uint8_t*>(at);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A literal pattern becomes a plain substitution. A regex is accepted only when its text is
// exactly the space-run pattern; it is compared as a string and never compiled. A pattern object
// with neither form set is refused like a missing pattern.
Status build_replace(const hf::NormalizerJson& node, std::vector<NormalizerStep>& steps) {
  if (!node.content) return ErrorReport("Replace normalizer without a `content` string");
  if (!node.pattern) return ErrorReport("Replace normalizer without a pattern");
  if (node.pattern->string) {
    steps.emplace_back(ReplaceStep{*node.pattern->string, *node.content});
    return ok_status();
  }
  if (node.pattern->regex) {
    if (*node.pattern->regex != kSpaceRunsRegex) {
      return ErrorReport("Unsupported Replace normalizer regex: " +
                         quoted_text(*node.pattern->regex) + " (only \" {2,}\" is supported)");
    }
    steps.emplace_back(ReplaceSpaceRunsStep{*node.content});
    return ok_status();
  }
  return ErrorReport("Replace normalizer without a pattern");
}

}  // namespace

// The leading u32 is the trie's size in bytes. For example, 8 gives two units at bytes 4..11, and
// the replacement texts run from byte 12 to the end.
Result<Charsmap> parse_precompiled_charsmap(std::string_view base64_text) {
  std::string blob;
  if (auto why = decode_base64(base64_text, blob)) {
    ErrorReport report("Failed to base64-decode precompiled_charsmap");
    report.add_cause(*why);
    return report;
  }
  if (blob.size() < kTrieSizeBytes) return charsmap_parse_error();
  const uint64_t units = read_u32_le(blob.data()) / kUnitBytes;
  // The sum is computed in 64 bits, so a declared size near 2^32 gives a texts_at of about 4 GiB.
  // The length check below then refuses it instead of the sum wrapping.
  const uint64_t texts_at = kTrieSizeBytes + kUnitBytes * units;
  if (blob.size() < texts_at) return charsmap_parse_error();
  Charsmap map;
  map.trie_units.resize(size_t(units));
  for (uint64_t i = 0; i < units; ++i) {
    map.trie_units[size_t(i)] = read_u32_le(blob.data() + kTrieSizeBytes + kUnitBytes * i);
  }
  // Everything after the trie, NUL separators included, is kept as one text area, and that whole
  // area must be valid UTF-8.
  map.replacement_texts.assign(blob, size_t(texts_at));
  const auto* texts = reinterpret_cast<const uint8_t*>(map.replacement_texts.data());
  if (!valid_utf8(texts, map.replacement_texts.size())) return charsmap_parse_error();
  // A lookup reads the root unit unconditionally, and a leaf inside a character would hand out
  // text that is not UTF-8.
  if (!charsmap_is_sound(map)) return charsmap_parse_error();
  return map;
}

// Steps are appended in document order, so nested Sequences flatten in place. When a node fails,
// the steps already appended stay in `steps`.
Status build_normalizer_steps(const hf::NormalizerJson& node, std::vector<NormalizerStep>& steps) {
  const std::string& type = node.type;
  if (type == "Strip") {
    // A missing flag defaults to stripping, so a bare Strip trims both sides.
    steps.emplace_back(StripStep{node.strip_left.value_or(true), node.strip_right.value_or(true)});
    return ok_status();
  }
  if (type == "Prepend") {
    if (!node.prepend) return ErrorReport("Prepend normalizer without a `prepend` string");
    steps.emplace_back(PrependStep{*node.prepend});
    return ok_status();
  }
  if (type == "Replace") return build_replace(node, steps);
  if (type == "Precompiled") {
    if (!node.precompiled_charsmap) {
      return ErrorReport("Precompiled normalizer without a `precompiled_charsmap`");
    }
    Result<Charsmap> map = parse_precompiled_charsmap(*node.precompiled_charsmap);
    if (!map) return std::move(map).error();
    steps.emplace_back(build_precompiled_step(std::move(map).value()));
    return ok_status();
  }
  if (type == "Sequence") {
    for (const hf::NormalizerJson& member : node.normalizers) {
      Status built = build_normalizer_steps(member, steps);
      // The first member that fails stops the walk, and its report is returned unchanged.
      if (!built) return built;
    }
    return ok_status();
  }
  return ErrorReport("Unsupported normalizer type for SentencePiece tokenizers: " + type);
}

}  // namespace vornalith
