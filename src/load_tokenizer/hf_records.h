// HuggingFace tokenizer.json: the records the loaders read from it, their readers, and reading a
// file into them.
//
// The records hold values and give them no meaning; each loader (load_tokenizer/hf.h) decides what
// it supports. The readers take both forms a record may be written in (an object, or an array of
// its leading fields) and report the first thing that does not fit, with its position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "load_tokenizer/json_reader.h"
#include "util/error.h"

namespace vornalith {
namespace hf {

// The `model` object. `vocab` keeps the id of a token string's last occurrence. A model of another
// type than BPE, whose fields have shapes of their own, is kept with its type alone.
struct Model {
  std::string type = "BPE";
  boost::unordered_flat_map<std::string, uint32_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // (left, right), document order
  bool byte_fallback = false;
  bool ignore_merges = false;
};

// One element of `added_tokens`.
struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// A `pattern` object of a pre-tokenizer or a normalizer.
struct PatternJson {
  std::optional<std::string> regex;
  std::optional<std::string> string;
};

// The `pre_tokenizer` object and each member of its `pretokenizers`. `use_regex` and `invert`
// are read from the object form only (the array form has the first eight fields).
struct PreTokenizerJson {
  std::string type;
  std::vector<PreTokenizerJson> pretokenizers;
  std::optional<PatternJson> pattern;
  std::optional<std::string> replacement;
  std::optional<std::string> prepend_scheme;
  std::optional<bool> add_prefix_space;
  std::optional<bool> split;
  std::optional<std::string> behavior;
  std::optional<bool> use_regex;
  std::optional<bool> invert;
};

// The `normalizer` object and each member of its `normalizers`.
struct NormalizerJson {
  std::string type;
  std::vector<NormalizerJson> normalizers;
  std::optional<std::string> prepend;
  std::optional<PatternJson> pattern;
  std::optional<std::string> content;
  std::optional<bool> strip_left;
  std::optional<bool> strip_right;
  std::optional<std::string> precompiled_charsmap;
};

// The whole document.
struct TokenizerJson {
  Model model;
  std::vector<AddedToken> added_tokens;
  std::optional<PreTokenizerJson> pre_tokenizer;
  std::optional<NormalizerJson> normalizer;
};

// Record readers: each takes the reader before a value and reads exactly that value, in the
// object or the array form; false with the reader's error otherwise.
bool visit_tokenizer_json(JsonReader& reader, TokenizerJson& out);
bool visit_model(JsonReader& reader, Model& out);
bool visit_added_token(JsonReader& reader, AddedToken& out);
bool deserialize_pre_tokenizer_json(JsonReader& reader, PreTokenizerJson& out);
bool visit_pattern_json(JsonReader& reader, PatternJson& out);
bool deserialize_normalizer_json(JsonReader& reader, NormalizerJson& out);

// A whole document: checks the text (size, UTF-8), reads the record and requires that only
// white space follows it.
std::variant<TokenizerJson, JsonError> parse_tokenizer_json(std::string_view text);

}  // namespace hf

// "Failed to parse tokenizer JSON: " + the reader error's text.
ErrorReport json_parse_error(const JsonError& error);

// Reads and parses a tokenizer.json file. "Failed to read <path>" (caused by the system's error)
// when it cannot be read, "Failed to parse <path>" (caused by the json_parse_error report) when
// its contents do not parse.
Result<hf::TokenizerJson> read_tokenizer_json(const std::string& path);

}  // namespace vornalith
