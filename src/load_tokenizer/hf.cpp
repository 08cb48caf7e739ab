#include "load_tokenizer/hf.h"

#include <algorithm>
#include <array>
#include <span>

#include "bpe/added_tokens.h"
#include "bpe/pretoken_cache.h"
#include "pretokenize/unicode.h"
#include "util/file.h"
#include "util/utf8.h"

namespace vornalith {
namespace hf {
namespace {

// ---- Record reading -------------------------------------------------------------------------
//
// Every record is a table of fields. The object form takes members in any order (unknown keys
// skipped, a repeated key refused before its value is read, required keys checked at the close);
// the array form takes the first `array_fields` fields by position.

template <class R>
struct Field {
  std::string_view key;
  bool required;
  bool (*read)(JsonReader&, R&);
};

template <class R, size_t N>
struct RecordSpec {
  const char* expecting;    // "struct Model": what a value of another kind is reported against
  const char* length_text;  // "struct Model with 5 elements": for array forms of the wrong length
  size_t array_fields;      // the leading fields that the array form holds
  std::array<Field<R>, N> fields;
};

template <class R, size_t N>
bool read_object_form(JsonReader& r, const RecordSpec<R, N>& spec, R& out) {
  static_assert(N <= 32, "seen fields are kept as bits of a 32-bit mask");
  if (!r.begin_object()) return false;
  std::string key;
  uint32_t seen = 0;
  for (;;) {
    const JsonStep step = r.next_member(key);
    if (step == JsonStep::Failed) return false;
    if (step == JsonStep::End) break;
    size_t i = 0;
    while (i < N && spec.fields[i].key != key) ++i;
    if (i == N) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen & (uint32_t(1) << i)) return r.fail("duplicate field `" + key + "`");
    seen |= uint32_t(1) << i;
    if (!spec.fields[i].read(r, out)) return false;
  }
  for (size_t i = 0; i < N; ++i) {
    if (spec.fields[i].required && !(seen & (uint32_t(1) << i))) {
      return r.fail("missing field `" + std::string(spec.fields[i].key) + "`");
    }
  }
  return true;
}

template <class R, size_t N>
bool read_array_form(JsonReader& r, const RecordSpec<R, N>& spec, R& out) {
  if (!r.begin_array()) return false;
  for (size_t i = 0; i < spec.array_fields; ++i) {
    const JsonStep step = r.next_element();
    if (step == JsonStep::Failed) return false;
    if (step == JsonStep::End) {
      for (size_t j = i; j < spec.array_fields; ++j) {
        if (spec.fields[j].required) {
          return r.fail("invalid length " + std::to_string(j) + ", expected " + spec.length_text);
        }
      }
      return true;
    }
    if (!spec.fields[i].read(r, out)) return false;
  }
  const JsonStep step = r.next_element();
  if (step == JsonStep::Item) {
    return r.fail("invalid length " + std::to_string(spec.array_fields + 1) + ", expected " +
                  spec.length_text);
  }
  return step == JsonStep::End;
}

template <class R, size_t N>
bool read_record(JsonReader& r, const RecordSpec<R, N>& spec, R& out) {
  switch (r.peek()) {
    case JsonKind::Object:
      return read_object_form(r, spec, out);
    case JsonKind::Array:
      return read_array_form(r, spec, out);
    default:
      return r.invalid_type(spec.expecting);
  }
}

// A JSON array of values each read by `read_one`; null and other kinds are refused.
template <class T>
bool read_list(JsonReader& r, std::vector<T>& out, bool (*read_one)(JsonReader&, T&)) {
  if (r.peek() != JsonKind::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  out.clear();
  for (;;) {
    const JsonStep step = r.next_element();
    if (step == JsonStep::End) return true;
    if (step == JsonStep::Failed) return false;
    out.emplace_back();
    if (!read_one(r, out.back())) return false;
  }
}

// Null and a missing key both leave an optional field absent.
template <class T, class ReadOne>
bool read_optional(JsonReader& r, std::optional<T>& out, ReadOne read_one) {
  if (r.take_null()) {
    out.reset();
    return r.ok();
  }
  out.emplace();
  return read_one(r, *out);
}

bool read_string_value(JsonReader& r, std::string& out) {
  return r.read_string(out);
}
bool read_bool_value(JsonReader& r, bool& out) {
  return r.read_bool(out);
}

bool read_optional_string(JsonReader& r, std::optional<std::string>& out) {
  return read_optional(r, out, read_string_value);
}
bool read_optional_bool(JsonReader& r, std::optional<bool>& out) {
  return read_optional(r, out, read_bool_value);
}
bool read_optional_pattern(JsonReader& r, std::optional<PatternJson>& out) {
  return read_optional(r, out, visit_pattern_json);
}

// ---- Merges ---------------------------------------------------------------------------------

bool merge_no_variant(JsonReader& r) {
  return r.fail("data did not match any variant of untagged enum Merge");
}

// One `merges` entry: an array of exactly two strings (the pair form) or a string (the joined
// form, kept whole in `entry.first` until merges_to_pairs splits it). The whole value is read
// before the forms are tried, so a syntax error inside it is reported as such.
bool deserialize_merge(JsonReader& r, std::pair<std::string, std::string>& entry, bool& joined) {
  switch (r.peek()) {
    case JsonKind::Array: {
      if (!r.begin_array()) return false;
      size_t count = 0;
      bool all_strings = true;
      for (;;) {
        const JsonStep step = r.next_element();
        if (step == JsonStep::Failed) return false;
        if (step == JsonStep::End) break;
        const bool is_string = r.peek() == JsonKind::String;
        all_strings = all_strings && is_string;
        const bool read = is_string && count < 2
                              ? r.read_string(count == 0 ? entry.first : entry.second)
                              : r.skip_value();
        if (!read) return false;
        ++count;
      }
      if (count != 2 || !all_strings) return merge_no_variant(r);
      joined = false;
      return true;
    }
    case JsonKind::String:
      joined = true;
      return r.read_string(entry.first);
    default:
      if (!r.skip_value()) return false;
      return merge_no_variant(r);
  }
}

// Splits each joined entry at its first space; an entry without one ends the reading.
bool merges_to_pairs(JsonReader& r, std::vector<std::pair<std::string, std::string>>& merges,
                     const std::vector<bool>& joined) {
  for (size_t i = 0; i < merges.size(); ++i) {
    if (!joined[i]) continue;
    std::string& whole = merges[i].first;
    const size_t space = whole.find(' ');
    if (space == std::string::npos) return r.fail("invalid merge entry: " + quoted_text(whole));
    merges[i].second.assign(whole, space + 1);
    whole.resize(space);
  }
  return true;
}

bool read_merges(JsonReader& r, Model& m) {
  if (r.peek() != JsonKind::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  m.merges.clear();
  std::vector<bool> joined;
  for (;;) {
    const JsonStep step = r.next_element();
    if (step == JsonStep::Failed) return false;
    if (step == JsonStep::End) break;
    bool entry_joined = false;
    if (!deserialize_merge(r, m.merges.emplace_back(), entry_joined)) return false;
    joined.push_back(entry_joined);
  }
  return merges_to_pairs(r, m.merges, joined);
}

bool read_vocab(JsonReader& r, Model& m) {
  if (r.peek() != JsonKind::Object) return r.invalid_type("a map");
  if (!r.begin_object()) return false;
  m.vocab.clear();
  std::string key;
  for (;;) {
    const JsonStep step = r.next_member(key);
    if (step == JsonStep::Failed) return false;
    if (step == JsonStep::End) return true;
    uint32_t id;
    if (!r.read_u32(id)) return false;
    m.vocab.insert_or_assign(key, id);
  }
}

// ---- The records ----------------------------------------------------------------------------

constexpr RecordSpec<Model, 5> kModelSpec{
    "struct Model",
    "struct Model with 5 elements",
    5,
    {{
        {"type", false, +[](JsonReader& r, Model& m) { return r.read_string(m.type); }},
        {"vocab", true, read_vocab},
        {"merges", true, read_merges},
        {"byte_fallback", false,
         +[](JsonReader& r, Model& m) { return r.read_bool(m.byte_fallback); }},
        {"ignore_merges", false,
         +[](JsonReader& r, Model& m) { return r.read_bool(m.ignore_merges); }},
    }},
};

constexpr RecordSpec<AddedToken, 6> kAddedTokenSpec{
    "struct AddedToken",
    "struct AddedToken with 6 elements",
    6,
    {{
        {"id", true, +[](JsonReader& r, AddedToken& t) { return r.read_u32(t.id); }},
        {"content", true, +[](JsonReader& r, AddedToken& t) { return r.read_string(t.content); }},
        {"special", false, +[](JsonReader& r, AddedToken& t) { return r.read_bool(t.special); }},
        {"lstrip", false, +[](JsonReader& r, AddedToken& t) { return r.read_bool(t.lstrip); }},
        {"rstrip", false, +[](JsonReader& r, AddedToken& t) { return r.read_bool(t.rstrip); }},
        {"normalized", false,
         +[](JsonReader& r, AddedToken& t) { return r.read_bool(t.normalized); }},
    }},
};

constexpr RecordSpec<PatternJson, 2> kPatternSpec{
    "struct PatternJson",
    "struct PatternJson with 2 elements",
    2,
    {{
        {"Regex", false,
         +[](JsonReader& r, PatternJson& p) { return read_optional_string(r, p.regex); }},
        {"String", false,
         +[](JsonReader& r, PatternJson& p) { return read_optional_string(r, p.string); }},
    }},
};

using PreTok = PreTokenizerJson;
constexpr RecordSpec<PreTok, 10> kPreTokenizerSpec{
    "struct PreTokenizerJson",
    "struct PreTokenizerJson with 8 elements",
    8,
    {{
        {"type", true, +[](JsonReader& r, PreTok& p) { return r.read_string(p.type); }},
        {"pretokenizers", false,
         +[](JsonReader& r, PreTok& p) {
           return read_list(r, p.pretokenizers, deserialize_pre_tokenizer_json);
         }},
        {"pattern", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_pattern(r, p.pattern); }},
        {"replacement", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_string(r, p.replacement); }},
        {"prepend_scheme", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_string(r, p.prepend_scheme); }},
        {"add_prefix_space", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_bool(r, p.add_prefix_space); }},
        {"split", false, +[](JsonReader& r, PreTok& p) { return read_optional_bool(r, p.split); }},
        {"behavior", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_string(r, p.behavior); }},
        // Object form only.
        {"use_regex", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_bool(r, p.use_regex); }},
        {"invert", false,
         +[](JsonReader& r, PreTok& p) { return read_optional_bool(r, p.invert); }},
    }},
};

using Norm = NormalizerJson;
constexpr RecordSpec<Norm, 8> kNormalizerSpec{
    "struct NormalizerJson",
    "struct NormalizerJson with 8 elements",
    8,
    {{
        {"type", true, +[](JsonReader& r, Norm& n) { return r.read_string(n.type); }},
        {"normalizers", false,
         +[](JsonReader& r, Norm& n) {
           return read_list(r, n.normalizers, deserialize_normalizer_json);
         }},
        {"prepend", false,
         +[](JsonReader& r, Norm& n) { return read_optional_string(r, n.prepend); }},
        {"pattern", false,
         +[](JsonReader& r, Norm& n) { return read_optional_pattern(r, n.pattern); }},
        {"content", false,
         +[](JsonReader& r, Norm& n) { return read_optional_string(r, n.content); }},
        {"strip_left", false,
         +[](JsonReader& r, Norm& n) { return read_optional_bool(r, n.strip_left); }},
        {"strip_right", false,
         +[](JsonReader& r, Norm& n) { return read_optional_bool(r, n.strip_right); }},
        {"precompiled_charsmap", false,
         +[](JsonReader& r, Norm& n) { return read_optional_string(r, n.precompiled_charsmap); }},
    }},
};

constexpr RecordSpec<TokenizerJson, 4> kTokenizerSpec{
    "struct TokenizerJson",
    "struct TokenizerJson with 4 elements",
    4,
    {{
        {"model", true, +[](JsonReader& r, TokenizerJson& d) { return visit_model(r, d.model); }},
        {"added_tokens", false,
         +[](JsonReader& r, TokenizerJson& d) {
           return read_list(r, d.added_tokens, visit_added_token);
         }},
        {"pre_tokenizer", false,
         +[](JsonReader& r, TokenizerJson& d) {
           return read_optional(r, d.pre_tokenizer, deserialize_pre_tokenizer_json);
         }},
        {"normalizer", false,
         +[](JsonReader& r, TokenizerJson& d) {
           return read_optional(r, d.normalizer, deserialize_normalizer_json);
         }},
    }},
};

}  // namespace

bool visit_tokenizer_json(JsonReader& reader, TokenizerJson& out) {
  return read_record(reader, kTokenizerSpec, out);
}
bool visit_model(JsonReader& reader, Model& out) {
  return read_record(reader, kModelSpec, out);
}
bool visit_added_token(JsonReader& reader, AddedToken& out) {
  return read_record(reader, kAddedTokenSpec, out);
}
bool deserialize_pre_tokenizer_json(JsonReader& reader, PreTokenizerJson& out) {
  return read_record(reader, kPreTokenizerSpec, out);
}
bool visit_pattern_json(JsonReader& reader, PatternJson& out) {
  return read_record(reader, kPatternSpec, out);
}
bool deserialize_normalizer_json(JsonReader& reader, NormalizerJson& out) {
  return read_record(reader, kNormalizerSpec, out);
}

std::variant<TokenizerJson, JsonError> parse_tokenizer_json(std::string_view text) {
  JsonError error;
  if (!check_json_text(text, error)) return error;
  JsonReader reader(text);
  TokenizerJson doc;
  if (!visit_tokenizer_json(reader, doc) || !reader.finish()) return reader.error();
  return doc;
}

}  // namespace hf

ErrorReport token_id_out_of_bound(uint32_t id, SourcePlace where) {
  return ErrorReport("Unsupported token id: " + std::to_string(id) + " (expected ids below " +
                         std::to_string(kMaxTokenIdBound) + ")",
                     where);
}

void fill_added_token_slots(Vocabulary& vocab, const std::vector<hf::AddedToken>& added) {
  for (const hf::AddedToken& token : added) {
    if (token.id >= vocab.size()) vocab.entries.resize(size_t(token.id) + 1, make_shared_bytes(""));
    if (vocab.entries[token.id]->empty()) vocab.entries[token.id] = make_shared_bytes(token.content);
  }
}

ErrorReport json_parse_error(const JsonError& error) {
  return ErrorReport("Failed to parse tokenizer JSON: " + error.display());
}

// ---- Reading a file -------------------------------------------------------------------------

namespace {

// A path as text for messages: each ill-formed UTF-8 sequence becomes U+FFFD.
std::string path_for_display(std::string_view path) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
  size_t at = 0;
  while (at < path.size()) {
    const Utf8Stop stop = first_utf8_error(bytes + at, path.size() - at);
    if (stop.valid) {
      out.append(path.substr(at));
      break;
    }
    out.append(path.substr(at, stop.index));
    out += "\xEF\xBF\xBD";
    // A sequence cut off by the end of the path is one replacement for what is left.
    at += stop.index + (stop.error_len == 0 ? path.size() - at - stop.index : stop.error_len);
  }
  return out;
}

}  // namespace

Result<hf::TokenizerJson> read_tokenizer_json(const std::string& path) {
  std::string text;
  FileReadFailure failure;
  if (!read_whole_file(path, text, failure)) {
    return ErrorReport(std::move(failure.text)).context("Failed to read " + path_for_display(path));
  }
  auto parsed = hf::parse_tokenizer_json(text);
  text = std::string();  // the records hold copies of everything they need
  if (parsed.index() == 1) {
    return json_parse_error(std::get<1>(parsed))
        .context("Failed to parse " + path_for_display(path));
  }
  return std::get<0>(std::move(parsed));
}

// ---- The byte-level BPE loader --------------------------------------------------------------

namespace {

// The byte-level alphabet: every byte is shown as one printable character. The 188 printable
// bytes stand for themselves; the other 68, in increasing order, take U+0100 onwards.
constexpr uint32_t kAlphabetEnd = 0x144;  // one past the highest alphabet character, U+0143
constexpr int16_t kNotInAlphabet = -1;

constexpr std::array<int16_t, kAlphabetEnd> make_alphabet_inverse() {
  std::array<int16_t, kAlphabetEnd> inverse{};
  for (auto& b : inverse) b = kNotInAlphabet;
  uint32_t next = 0x100;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    inverse[printable ? b : next++] = int16_t(b);
  }
  return inverse;
}
constexpr std::array<int16_t, kAlphabetEnd> kAlphabetInverse = make_alphabet_inverse();

// The byte a character of the alphabet stands for, reading one character of the valid UTF-8
// text at `at`; kNotInAlphabet for any other character. `length` gets the character's length.
int byte_level_chars_next(std::string_view text, size_t at, size_t& length) {
  const uint8_t c = uint8_t(text[at]);
  if (c < 0x80) {
    length = 1;
    return kAlphabetInverse[c];
  }
  const Utf8Char ch =
      decode_utf8_char(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at);
  length = ch.length;
  return ch.code_point < kAlphabetEnd ? kAlphabetInverse[ch.code_point] : kNotInAlphabet;
}

// The bytes a vocabulary or merge string stands for: one byte per character when every
// character is in the alphabet, else the string's own UTF-8 bytes.
void byte_level_decode(std::string_view text, std::string& out) {
  out.clear();
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += length) {
    if (byte_level_chars_next(text, at, length) == kNotInAlphabet) {
      out.assign(text);
      return;
    }
  }
  for (size_t at = 0; at < text.size(); at += length) {
    out += char(byte_level_chars_next(text, at, length));
  }
}

std::string debug_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(texts[i]);
  }
  return out + "]";
}

// The split patterns that a fast pretokenizer kind implements, as the document spells them.
struct SplitPattern {
  std::string_view text;
  FastPretokenizerKind kind;
};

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
constexpr std::string_view kCjkWords = R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
                                       "\r\n"
                                       R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
                                       "\r\n"
                                       R"re(]*|\s*[)re"
                                       "\r\n"
                                       R"re(]+|\s+(?!\S)|\s+)re";

bool matches_cjk_sequence(std::span<const std::string> texts) {
  return texts.size() == 3 && texts[0] == kCjkDigits && texts[1] == kCjkRuns &&
         texts[2] == kCjkWords;
}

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
  explicit PretokenizerShape(bool cjk) : cjk_(cjk) {}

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

  std::optional<ErrorReport> finish() const {
    if (!byte_level_seen_) {
      return ErrorReport("Unsupported pre_tokenizer: Split regex without a ByteLevel step");
    }
    return std::nullopt;
  }

 private:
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

Result<FastPretokenizerKind> choose_pretokenizer_kind(
    const std::optional<hf::PreTokenizerJson>& pre_tokenizer) {
  if (!pre_tokenizer) return FastPretokenizerKind::R50k;
  const hf::PreTokenizerJson& top = *pre_tokenizer;
  std::vector<std::string> patterns;
  collect_split_patterns(top, patterns);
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
  if (matches_cjk_sequence(patterns)) {
    kind = FastPretokenizerKind::CjkSequence;
  } else if (patterns.size() == 1) {
    for (const SplitPattern& p : kSplitPatterns) {
      if (p.text.size() == patterns[0].size() && p.text == patterns[0]) kind = p.kind;
    }
  }
  if (!kind) {
    return ErrorReport("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
                       debug_list(patterns));
  }

  PretokenizerShape shape(*kind == FastPretokenizerKind::CjkSequence);
  if (auto refused = shape.check(top, true)) return std::move(*refused);
  if (auto refused = shape.finish()) return std::move(*refused);
  return *kind;
}

// Whether the normalizer asks for NFC; any step other than NFC is refused.
Result<bool> check_bpe_normalizer(const hf::NormalizerJson& node) {
  if (node.type == "NFC") return true;
  if (node.type != "Sequence") return ErrorReport("Unsupported normalizer type: " + node.type);
  bool nfc = false;
  for (const auto& member : node.normalizers) {
    Result<bool> member_nfc = check_bpe_normalizer(member);
    if (!member_nfc) return std::move(member_nfc).error();
    nfc = nfc || member_nfc.value();
  }
  return nfc;
}

// Stripping the text around an added token changes the pieces between tokens.
std::optional<ErrorReport> refuse_stripping_added_tokens(const std::vector<hf::AddedToken>& added) {
  for (const hf::AddedToken& token : added) {
    if (!token.lstrip && !token.rstrip) continue;
    const char* which =
        token.lstrip && token.rstrip ? "lstrip and rstrip" : (token.lstrip ? "lstrip" : "rstrip");
    return ErrorReport("Unsupported added token: " + quoted_text(token.content) + " (id " +
                       std::to_string(token.id) + ") with " + which + " true");
  }
  return std::nullopt;
}

// Rewrites the cache entry of every short vocabulary entry for ignore_merges: a pretoken that is
// a vocabulary entry becomes its single id.
void refresh_cache_for_ignore_merges(Tokenizer& t) {
  t.ignore_merges = true;
  const EncoderMap& encoder = *t.encoder;
  for (const SharedBytes& entry : t.vocab->entries) {
    const size_t len = entry->size();
    if (len < 1 || len > 15) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry->data());
    uint32_t ids[16] = {};
    const size_t n = short_piece_ids(t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                                     /*ignore_merges=*/true, encoder, bytes, len, ids);
    uint64_t value, extra;
    if (!pack_ids(ids, n, t.id_arena, value, extra)) {
      internal_failure("a single id below the id bound always fits a cache slot");
    }
    const PretokenKey key = make_pretoken_key(bytes, len);
    t.pretoken_cache.insert(key.lo, key.hi, pretoken_hash(key.lo, key.hi), value, extra);
  }
  seed_added_tokens(t.added_tokens, encoder, t.pretoken_cache, t.id_arena);
}

}  // namespace

Result<Tokenizer> load_hf_bpe(const hf::TokenizerJson& doc) {
  const hf::Model& model = doc.model;
  if (model.type != "BPE") {
    return ErrorReport("Unsupported model type: " + model.type + " (expected BPE)");
  }
  if (model.byte_fallback) {
    return ErrorReport("byte_fallback tokenizers should use load_hf_sentencepiece instead");
  }

  // Vocabulary, in id order: where two strings stand for the same bytes the higher id is the one
  // merges resolve to, as it is the one the encoder gives (and a byte-level spelling, which is
  // what the reference meets in text, sorts after a raw one in every real file).
  std::vector<std::pair<uint32_t, const std::string*>> entries;  // (id, string)
  entries.reserve(model.vocab.size());
  for (const auto& [text, id] : model.vocab) entries.emplace_back(id, &text);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  const uint32_t max_id = entries.empty() ? 0 : entries.back().first;
  if (max_id >= kMaxTokenIdBound) return token_id_out_of_bound(max_id);
  for (const hf::AddedToken& token : doc.added_tokens) {
    if (token.id >= kMaxTokenIdBound) return token_id_out_of_bound(token.id);
  }

  const SharedBytes empty = make_shared_bytes("");
  Vocabulary vocab;
  vocab.entries.assign(size_t(max_id) + 1, empty);
  EncoderMap by_bytes;  // resolves merge parts; not the tokenizer's encoder
  by_bytes.ids.reserve(entries.size());
  by_bytes.owners.reserve(entries.size());
  std::string decoded;
  for (const auto& [id, text] : entries) {
    byte_level_decode(*text, decoded);
    SharedBytes bytes = make_shared_bytes(decoded);
    vocab.entries[id] = bytes;
    by_bytes.set(bytes, id);
  }
  entries = {};

  // Added tokens take the ids that no vocabulary string holds, with their own bytes.
  fill_added_token_slots(vocab, doc.added_tokens);

  // Merges. The engine ranks a merge by the id it gives, so the file's order must agree with it.
  MergeMap merge_map;
  merge_map.reserve(model.merges.size());
  std::string left, right;
  std::optional<uint32_t> highest_merged;
  for (const auto& [left_text, right_text] : model.merges) {
    byte_level_decode(left_text, left);
    byte_level_decode(right_text, right);
    const uint32_t* l = by_bytes.find(left);
    const uint32_t* r = by_bytes.find(right);
    if (!l || !r) continue;
    left += right;
    const uint32_t* merged = by_bytes.find(left);
    if (!merged) continue;
    if (!merge_map.try_emplace(pair_key(*l, *r), *merged).second) continue;
    if (highest_merged && *merged < *highest_merged) {
      const std::string pair[] = {left_text, right_text};
      return ErrorReport("Unsupported merge order: " + debug_list(pair) + " gives id " +
                         std::to_string(*merged) + " after an earlier merge gave id " +
                         std::to_string(*highest_merged) +
                         " (expected merges sorted by the id they give)");
    }
    highest_merged = *merged;
  }
  by_bytes = EncoderMap();

  Result<std::unique_ptr<ByteRemapping>> remap = build_byte_remapping(vocab);
  if (!remap) return std::move(remap).error();

  // The remaining checks read only the document; they run before the tokenizer is built so that
  // a refused document costs no tables, in the order their reports take.
  Result<FastPretokenizerKind> kind = choose_pretokenizer_kind(doc.pre_tokenizer);
  if (!kind) return std::move(kind).error();
  bool nfc = false;
  if (doc.normalizer) {
    Result<bool> checked = check_bpe_normalizer(*doc.normalizer);
    if (!checked) return std::move(checked).error();
    nfc = checked.value();
  }
  if (auto refused = refuse_stripping_added_tokens(doc.added_tokens)) return std::move(*refused);

  Tokenizer t = tokenizer_new(std::move(merge_map), std::move(vocab), std::move(remap).value());
  t.pretokenizer_kind = kind.value();
  t.normalize_nfc = nfc;
  if (model.ignore_merges) refresh_cache_for_ignore_merges(t);

  std::vector<std::pair<std::string, uint32_t>> added;
  added.reserve(doc.added_tokens.size());
  for (const hf::AddedToken& token : doc.added_tokens) added.emplace_back(token.content, token.id);
  set_added_tokens(t, std::move(added));
  return t;
}

}  // namespace vornalith
