/*
 * Decides which fast pretokenizer kind reproduces a pre_tokenizer tree. choose_pretokenizer_kind
 * gathers every Split regex in the tree depth first and matches them by exact text against a fixed
 * table or the three-regex CJK sequence. It then walks the same tree with PretokenizerShape, which
 * checks each Split's behavior and where the ByteLevel step sits. A tree with no Split regex is
 * accepted only as a lone ByteLevel that uses its own regex, and that counts as kind R50k. Every
 * mismatch comes back as an error report naming the refused part.
 */
#include "load_tokenizer/split_patterns.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornalith {

namespace {

// The split patterns that a fast pretokenizer kind implements, as the document spells them.
struct SplitPattern {
  // Compared byte for byte with the document's regex. The raw strings keep every backslash exactly
  // as the document writes it.
  std::string_view text;
  FastPretokenizerKind kind;
};

// One kind can have several entries: the two Cl100k patterns differ only in their line-break
// alternative. All texts are distinct, so at most one entry matches a given regex.
constexpr SplitPattern kSplitPatterns[] = {
    {R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::R50k},
    {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::Cl100kSingleDigit},
    // Its `\s*[\r\n]` cuts exactly as `\s*[\r\n]+` does: after backtracking, both end at the
    // last line break of the white space run.
    {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::Cl100k},
    {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::Cl100k},
    {R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::Cl100kSingleNewline},
    {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::Cl100kMarks},
    {R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::O200kSingleDigit},
    {R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
     FastPretokenizerKind::O200k},
};

// The three Splits of the CJK-sequence kind, in order. The third holds real carriage-return and
// line-feed characters where the other patterns write the escapes.
constexpr std::string_view kCjkDigits = R"re(\p{N}{1,3})re";
constexpr std::string_view kCjkRuns = "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+";
// Raw pieces are joined with ordinary "\r\n" pieces, which put actual carriage-return and
// line-feed bytes inside the three character classes.
constexpr std::string_view kCjkWords = R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
                                       "\r\n"
                                       R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
                                       "\r\n"
                                       R"re(]*|\s*[)re"
                                       "\r\n"
                                       R"re(]+|\s+(?!\S)|\s+)re";

// All three regexes must be present, in this exact order, with no others. A fourth Split anywhere
// in the tree makes the sequence fail to match.
bool matches_cjk_sequence(std::span<const std::string> texts) {
  return texts.size() == 3 && texts[0] == kCjkDigits && texts[1] == kCjkRuns &&
         texts[2] == kCjkWords;
}

// Walks the tree in pre-order, so a node's own regex comes before its members' and the collected
// list follows Sequence order. Splits with a String pattern are skipped here and are refused later
// by the shape check.
void collect_split_patterns(const hf::PreTokenizerJson& node, std::vector<std::string>& out) {
  if (node.type == "Split" && node.pattern && node.pattern->regex)
    out.push_back(*node.pattern->regex);
  for (const auto& member : node.pretokenizers) collect_split_patterns(member, out);
}

// The tree around the recognised patterns must split exactly as the pattern does: each Split
// keeps every piece of its matches and nothing else, and one ByteLevel step after the Splits
// only maps bytes to its alphabet (its own regex would cut the pieces again).
class PretokenizerShape {
 public:
  // `cjk` narrows the Split rule: the CJK kind accepts only Isolated Splits.
  explicit PretokenizerShape(bool cjk) : cjk_(cjk) {}

  // Only a Sequence may have members, and every leaf must be a Split or a ByteLevel. Members are
  // checked in order, so byte_level_seen_ reflects the steps before the current one. `top` only
  // chooses the wording of the refusal for an unknown type.
  std::optional<ErrorReport> check(const hf::PreTokenizerJson& node, bool top) {
    if (node.type == "Sequence") {
      for (const auto& member : node.pretokenizers) {
        if (auto refused = check(member, false)) return refused;
      }
      return std::nullopt;
    }
    if (!node.pretokenizers.empty()) {
      return ErrorReport("Unsupported pre_tokenizer: " + node.type + " with nested pretokenizers");
    }
    if (node.type == "Split") return check_split(node);
    if (node.type == "ByteLevel") return check_byte_level(node);
    return ErrorReport(std::string(top ? "Unsupported pre_tokenizer type: "
                                       : "Unsupported pre_tokenizer type in Sequence: ") +
                       node.type);
  }

  // Call this after check has walked the whole tree. A tree without any ByteLevel step is refused
  // here.
  std::optional<ErrorReport> finish() const {
    if (!byte_level_seen_) {
      return ErrorReport("Unsupported pre_tokenizer: Split regex without a ByteLevel step");
    }
    return std::nullopt;
  }

 private:
  // The accepted pairs are Isolated with invert false and, outside the CJK kind, Removed with
  // invert true. A missing behavior reads as "none" and is refused. A Split that comes after the
  // ByteLevel is refused, so the byte mapping is always the last step.
  std::optional<ErrorReport> check_split(const hf::PreTokenizerJson& node) {
    if (!node.pattern || !node.pattern->regex) {
      if (node.pattern && node.pattern->string) {
        return ErrorReport("Unsupported pre_tokenizer Split with a String pattern: " +
                           quoted_text(*node.pattern->string));
      }
      return ErrorReport("Unsupported pre_tokenizer Split without a Regex pattern");
    }
    if (byte_level_seen_) return ErrorReport("Unsupported pre_tokenizer Split after ByteLevel");
    const std::string behavior = node.behavior.value_or("none");
    const bool invert = node.invert.value_or(false);
    const bool isolated = behavior == "Isolated" && !invert;
    const bool kept_matches = behavior == "Removed" && invert;
    if (!(isolated || (kept_matches && !cjk_))) {
      return ErrorReport("Unsupported pre_tokenizer Split behavior: " + behavior + " with invert " +
                         (invert ? "true" : "false") +
                         (cjk_ ? " (expected Isolated with invert false)"
                               : " (expected Isolated, or Removed with invert true)"));
    }
    return std::nullopt;
  }

  // The ByteLevel must appear once, add no prefix space and not run its own regex. use_regex
  // defaults to true, so the document must set it to false explicitly.
  std::optional<ErrorReport> check_byte_level(const hf::PreTokenizerJson& node) {
    if (node.add_prefix_space.value_or(false)) {
      return ErrorReport("Unsupported pre_tokenizer ByteLevel: add_prefix_space true");
    }
    if (byte_level_seen_) return ErrorReport("Unsupported pre_tokenizer: ByteLevel given twice");
    if (node.use_regex.value_or(true)) {
      return ErrorReport(
          "Unsupported pre_tokenizer ByteLevel with use_regex true beside a Split regex "
          "(expected use_regex false)");
    }
    byte_level_seen_ = true;
    return std::nullopt;
  }

  bool cjk_;
  bool byte_level_seen_ = false;
};

}  // namespace

Result<FastPretokenizerKind> choose_pretokenizer_kind(
    const std::optional<hf::PreTokenizerJson>& pre_tokenizer) {
  // A document with no pre_tokenizer at all counts as kind R50k.
  if (!pre_tokenizer) return FastPretokenizerKind::R50k;
  const hf::PreTokenizerJson& top = *pre_tokenizer;
  std::vector<std::string> patterns;
  collect_split_patterns(top, patterns);
  // With no Split regex there is nothing to recognise, so the tree is accepted only when it is a
  // bare ByteLevel.
  if (patterns.empty()) {
    if (top.type != "ByteLevel") {
      return ErrorReport("Unsupported pre_tokenizer type: " + top.type + " (no Split regex found)");
    }
    // A lone ByteLevel splits with its own regex, the kind-0 pattern, unless told not to.
    if (top.add_prefix_space.value_or(false)) {
      return ErrorReport("Unsupported pre_tokenizer ByteLevel: add_prefix_space true");
    }
    if (!top.use_regex.value_or(true)) {
      return ErrorReport(
          "Unsupported pre_tokenizer ByteLevel: use_regex false without a Split regex");
    }
    if (!top.pretokenizers.empty()) {
      return ErrorReport("Unsupported pre_tokenizer: ByteLevel with nested pretokenizers");
    }
    return FastPretokenizerKind::R50k;
  }

  std::optional<FastPretokenizerKind> kind;
  // The CJK triple is tried first. Otherwise exactly one Split regex is required, so two Splits
  // are refused even when each one alone would be in the table.
  if (matches_cjk_sequence(patterns)) {
    kind = FastPretokenizerKind::CjkSequence;
  } else if (patterns.size() == 1) {
    for (const SplitPattern& p : kSplitPatterns) {
      // The size comparison rejects most entries before the full text comparison runs.
      if (p.text.size() == patterns[0].size() && p.text == patterns[0]) kind = p.kind;
    }
  }
  if (!kind) {
    return ErrorReport("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
                       debug_list(patterns));
  }

  // Recognition looks only at the regex texts; this second pass checks behaviors and ByteLevel
  // placement on the same tree. A refusal from check is reported before the missing-ByteLevel
  // report.
  PretokenizerShape shape(*kind == FastPretokenizerKind::CjkSequence);
  if (auto refused = shape.check(top, true)) return std::move(*refused);
  if (auto refused = shape.finish()) return std::move(*refused);
  return *kind;
}


}  // namespace vornalith
