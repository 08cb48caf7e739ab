#include "load_tokenizer/hf_records.h"

#include <array>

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

// The type of a model that is not BPE, from the text of the model's value: its `type` member or
// the first element of the array form, or "Unigram" for an object without `type` whose `vocab` is
// a list (older files leave Unigram models untagged, and theirs is the only vocabulary written as
// a list of (piece, score) pairs). None when the value says BPE or is not well-formed JSON, and
// when an object names its type twice.
std::optional<std::string> other_model_type(std::string_view text) {
  JsonReader r(text);
  std::string type;
  bool typed = false;
  bool listed_vocab = false;
  if (r.peek() == JsonKind::Object) {
    r.begin_object();
    std::string key;
    for (;;) {
      const JsonStep step = r.next_member(key);
      if (step == JsonStep::Failed) return std::nullopt;
      if (step == JsonStep::End) break;
      if (key == "type") {
        if (typed || !r.read_string(type)) return std::nullopt;
        typed = true;
        continue;
      }
      listed_vocab = listed_vocab || (key == "vocab" && r.peek() == JsonKind::Array);
      if (!r.skip_value()) return std::nullopt;
    }
  } else if (r.peek() == JsonKind::Array) {
    r.begin_array();
    for (size_t i = 0;; ++i) {
      const JsonStep step = r.next_element();
      if (step == JsonStep::Failed) return std::nullopt;
      if (step == JsonStep::End) break;
      if (i == 0 && r.peek() == JsonKind::String) {
        if (!r.read_string(type)) return std::nullopt;
        typed = true;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
  }
  if (!typed && listed_vocab) return "Unigram";
  if (!typed || type == "BPE") return std::nullopt;
  return type;
}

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
  const JsonReader::Mark start = reader.mark();
  if (read_record(reader, kModelSpec, out)) return true;
  // Models of other kinds write their fields in shapes of their own, and may name their type only
  // after them: such a model is kept with its type alone, for the loaders to refuse it by name.
  std::optional<std::string> type = other_model_type(reader.text_from(start));
  if (!type) return false;
  reader.rewind(start);
  out = Model();
  out.type = std::move(*type);
  return reader.skip_value();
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

ErrorReport json_parse_error(const JsonError& error) {
  return ErrorReport("Failed to parse tokenizer JSON: " + error.display());
}

// ---- Reading a file -------------------------------------------------------------------------

Result<hf::TokenizerJson> read_tokenizer_json(const std::string& path) {
  std::string text;
  FileReadFailure failure;
  if (!read_whole_file(path, text, failure)) {
    return ErrorReport(std::move(failure.text)).context("Failed to read " + utf8_lossy(path));
  }
  auto parsed = hf::parse_tokenizer_json(text);
  text = std::string();  // the records hold copies of everything they need
  if (parsed.index() == 1) {
    return json_parse_error(std::get<1>(parsed))
        .context("Failed to parse " + utf8_lossy(path));
  }
  return std::get<0>(std::move(parsed));
}

}  // namespace vornalith
