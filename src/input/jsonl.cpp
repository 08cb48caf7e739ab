#include "input/jsonl.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace vornalith {

bool blank_jsonl_line(const uint8_t* line, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  }
  return true;
}

struct JsonlLineParser::Impl {
  simdjson::ondemand::parser parser;
  std::vector<uint8_t> padded;  // lines too close to the end of their buffer are copied here
};

namespace {

namespace ondemand = simdjson::ondemand;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Names are searched eight bytes at a time, in one word: most are shorter, and a library search for
// each costs more than the name. A line is followed by at least SIMDJSON_PADDING readable bytes,
// so a word may run past its end.
constexpr uint64_t kEveryByte = 0x0101010101010101;  // a byte times this fills a word with it
constexpr uint64_t kTopBits = 0x8080808080808080;    // the top bit of each byte of a word

// The bytes of the little-endian `word` that equal `byte`, as their top bits: the lowest set bit
// marks the first; flags above it may be wrong (a borrow crosses into the next byte).
uint64_t bytes_equal(uint64_t word, uint8_t byte) {
  const uint64_t cleared = word ^ (kEveryByte * byte);
  return (cleared - kEveryByte) & ~cleared & kTopBits;
}

// The first quote or backslash from `p` on, or `end` when none comes before it.
const char* quote_or_backslash(const char* p, const char* end) {
  for (; p < end; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const uint64_t found = bytes_equal(word, '"') | bytes_equal(word, '\\')) {
      return std::min(p + std::countr_zero(found) / 8, end);
    }
  }
  return end;
}

// The name of `member` unescaped, or an error when it cannot be. Most names hold no escape: they
// are given as they stand in the line (which ends before `line_end`); only names with a backslash
// are unescaped.
simdjson::simdjson_result<std::string_view> member_name(ondemand::field& member,
                                                        const uint8_t* line_end) {
  const char* raw = member.key().raw();
  const char* end = reinterpret_cast<const char*>(line_end);
  // The first quote closes the name unless a backslash comes before it.
  const char* stop = quote_or_backslash(raw, end);
  if (stop == end) return simdjson::UNCLOSED_STRING;
  if (*stop == '"') return std::string_view(raw, size_t(stop - raw));
  return member.unescaped_key();
}

// Checks a value the lookup does not need as any JSON reader would read it: every string
// unescaped, every number parsed (within the range of a double, as tokenizer.json numbers are),
// every literal spelt out, at most `depth_left` more levels of objects and arrays.
simdjson::error_code check_value(ondemand::value value, size_t depth_left) {
  ondemand::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case ondemand::json_type::object: {
      if (depth_left == 0) return simdjson::DEPTH_ERROR;
      ondemand::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto item : object) {
        ondemand::field member;
        std::string_view name;
        if (auto e = std::move(item).get(member)) return e;
        if (auto e = member.unescaped_key().get(name)) return e;
        if (auto e = check_value(member.value(), depth_left - 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::array: {
      if (depth_left == 0) return simdjson::DEPTH_ERROR;
      ondemand::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto item : array) {
        ondemand::value element;
        if (auto e = std::move(item).get(element)) return e;
        if (auto e = check_value(element, depth_left - 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case ondemand::json_type::number: {
      double number;
      const simdjson::error_code e = value.get_double().get(number);
      return e == simdjson::INCORRECT_TYPE ? simdjson::NUMBER_ERROR : e;
    }
    case ondemand::json_type::boolean: {
      bool flag;
      const simdjson::error_code e = value.get_bool().get(flag);
      if (e != simdjson::INCORRECT_TYPE) return e;
      return value.raw_json_token().front() == 't' ? simdjson::T_ATOM_ERROR
                                                   : simdjson::F_ATOM_ERROR;
    }
    case ondemand::json_type::null: {
      bool null;
      if (auto e = value.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Where the object that opens the line ends (just past its closing brace), found by pairing
// braces and brackets outside strings; nothing when the line does not open with one that closes.
// Scanned only for lines already refused, to tell an object followed by text from one cut short.
std::optional<size_t> leading_object_end(const uint8_t* line, size_t len) {
  size_t i = 0;
  while (i < len && blank_jsonl_line(line + i, 1)) ++i;
  if (i == len || line[i] != '{') return std::nullopt;
  size_t depth = 0;
  for (; i < len; ++i) {
    const uint8_t c = line[i];
    if (c == '"') {
      for (++i; i < len && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return c == '}' ? std::optional<size_t>(i + 1) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

JsonlLineParser::JsonlLineParser() : impl_(std::make_unique<Impl>()) {}
JsonlLineParser::~JsonlLineParser() = default;

std::optional<std::string_view> JsonlLineParser::lookup(const uint8_t* line, size_t len,
                                                        size_t readable_after,
                                                        std::string_view field,
                                                        std::string& reason) {
  auto fail = [&](std::string text) -> std::optional<std::string_view> {
    reason = std::move(text);
    return std::nullopt;
  };
  auto described = [&](simdjson::error_code code) {
    return fail(simdjson::error_message(code));
  };
  // The mark is no JSON value; named, since it is invisible where the line is shown.
  if (std::string_view(reinterpret_cast<const char*>(line), len).starts_with(kByteOrderMark)) {
    return fail("the line starts with a UTF-8 byte order mark");
  }
  const uint8_t* input = line;
  if (readable_after < simdjson::SIMDJSON_PADDING) {
    impl_->padded.resize(len + simdjson::SIMDJSON_PADDING);
    if (len > 0) std::memcpy(impl_->padded.data(), line, len);
    input = impl_->padded.data();
  }
  ondemand::document doc;
  if (auto e = impl_->parser.iterate(input, len, len + simdjson::SIMDJSON_PADDING).get(doc)) {
    return described(e);
  }
  ondemand::object object;
  if (auto e = doc.get_object().get(object)) {
    if (e == simdjson::INCORRECT_TYPE) return fail("not an object");
    // The parser refuses a line that does not end with the brace of its object before reading
    // it: an object followed by text is told apart here, its own faults coming first.
    const std::optional<size_t> end =
        e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT ? leading_object_end(line, len) : std::nullopt;
    if (end && !blank_jsonl_line(line + *end, len - *end)) {
      if (!lookup(line, *end, readable_after + (len - *end), field, reason)) return std::nullopt;
      return fail("text after the JSON object");
    }
    return described(e);
  }
  // Every member is read, the names past the wanted one too: a bad name is refused wherever it
  // stands, and of a name given twice the first counts.
  std::optional<std::string_view> text;
  for (auto item : object) {
    ondemand::field member;
    if (auto e = std::move(item).get(member)) return described(e);
    std::string_view name;
    if (auto e = member_name(member, input + len).get(name)) return described(e);
    if (!text && name == field) {
      std::string_view value;
      if (auto e = member.value().get_string().get(value)) {
        if (e == simdjson::INCORRECT_TYPE) {
          return fail("field `" + std::string(field) + "` is not a string");
        }
        return described(e);
      }
      text = value;
    } else if (auto e = check_value(member.value(), impl_->parser.max_depth() - 1)) {
      return described(e);
    }
  }
  if (!text) return fail("missing field `" + std::string(field) + "`");
  // Past the object's closing brace only white space may follow: nothing is left to read.
  const char* after = nullptr;
  if (doc.current_location().get(after) == simdjson::SUCCESS) {
    return fail("text after the JSON object");
  }
  return text;
}

std::optional<std::string_view> next_jsonl_text(JsonlState& state) {
  if (state.failure_) return std::nullopt;
  while (state.cursor_ < state.len_) {
    const uint8_t* line = state.data_ + state.cursor_;
    const size_t rest = state.len_ - state.cursor_;
    const void* lf = std::memchr(line, '\n', rest);
    const size_t len = lf != nullptr ? size_t(static_cast<const uint8_t*>(lf) - line) : rest;
    state.cursor_ += lf != nullptr ? len + 1 : len;
    if (blank_jsonl_line(line, len)) continue;
    std::string reason;
    const std::optional<std::string_view> text =
        state.parser_.lookup(line, len, rest - len, state.field_, reason);
    if (!text) {
      state.failure_ = JsonlFailure{line, std::move(reason)};
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

size_t jsonl_line_number(std::span<const uint8_t> file, const uint8_t* line) {
  const size_t end = size_t(line - file.data());
  return 1 + size_t(std::count(file.data(), file.data() + std::min(end, file.size()), '\n'));
}

}  // namespace vornalith
