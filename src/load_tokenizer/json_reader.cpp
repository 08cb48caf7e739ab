/*
 * A pull reader that walks one JSON text in place, plus the checks and quoting used in its error
 * messages. The reader keeps a position, a nesting depth, a flag for "first step after an opening
 * bracket", and a sticky failure with its line and column. Callers open a container with
 * begin_object or begin_array and then loop on next_member or next_element until End. After each
 * Item they read or skip exactly one value. check_json_text must pass before a reader walks a
 * text. mark and rewind let a caller retry a value after a failed read.
 */
#include "load_tokenizer/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include "pretokenize/unicode.h"
#include "util/utf8.h"

namespace vornalith {

namespace {

// Documents are addressed with 32-bit offsets by the tools that write them; anything this large
// is not a tokenizer description.
constexpr uint64_t kMaxJsonBytes = uint64_t(1) << 32;

// The longest UTF-8 sequence.
constexpr size_t kMaxUtf8Length = 4;

void position_of(std::string_view text, size_t pos, JsonError& error) {
  pos = std::min(pos, text.size());
  const std::string_view before = text.substr(0, pos);
  const size_t last_newline = before.rfind('\n');
  error.has_position = true;
  error.line = 1 + uint64_t(std::count(before.begin(), before.end(), '\n'));
  error.column = last_newline == std::string_view::npos ? pos : pos - last_newline - 1;
}

// Callers pass at most 0x10FFFF and never a surrogate. For example, 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Only the four JSON white-space bytes; other Unicode spaces are not skipped.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number literal that the double range cannot hold is too small rather than too large:
// its decimal order of magnitude (integer digits, less the leading zeros of the digits, plus the
// exponent) is negative.
bool underflows(std::string_view literal) {
  // The literal has already been accepted by parse_number, so it is non-empty and has digits after
  // any `e`. Leading zeros are counted across the point until the first nonzero digit.
  int64_t integer_digits = 0;
  int64_t leading_zeros = 0;
  bool nonzero = false;
  bool fraction = false;
  size_t i = literal[0] == '-' ? 1 : 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++integer_digits;
    if (!nonzero && literal[i] == '0') ++leading_zeros;
    nonzero = nonzero || literal[i] != '0';
  }
  // Saturate the exponent far beyond any double: the sign is all that matters past that.
  constexpr int64_t kExponentCap = int64_t(1) << 40;
  int64_t exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool minus = literal[i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    for (; i < literal.size(); ++i)
      exponent = std::min(kExponentCap, exponent * 10 + (literal[i] - '0'));
    if (minus) exponent = -exponent;
  }
  // For example, "0.00012e-2" gives 1 integer digit, 4 leading zeros and exponent -2, so 1-4-2=-5
  // and it underflows. "1e400" gives 1+400>0, so it is too large.
  return integer_digits - leading_zeros + exponent < 0;
}

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kLowSurrogateLast = 0xDFFF;

}  // namespace

std::string JsonError::display() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only the first failure is kept, so the report points at the earliest error; later calls just
// return false. The result is always false, so callers can write `return fail(...)`.
bool JsonReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  position_of(text_, pos_, error_);
  return false;
}

void JsonReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Moves past white space, so the position afterwards is at the value. The kind is judged from the
// first byte only: "nul" still peeks as Null until it is read. Invalid is returned after a failure
// or at the end of the text.
JsonKind JsonReader::peek() {
  if (failed_) return JsonKind::Invalid;
  skip_space();
  if (pos_ >= text_.size()) return JsonKind::Invalid;
  switch (text_[pos_]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Boolean;
    case 'n':
      return JsonKind::Null;
    default:
      return text_[pos_] == '-' || is_digit(text_[pos_]) ? JsonKind::Number : JsonKind::Invalid;
  }
}

// White space is skipped first, so a mark taken before a value starts exactly at it, which
// text_from relies on.
JsonReader::Mark JsonReader::mark() {
  skip_space();
  return Mark{pos_, depth_, fresh_, failed_};
}

// The error is cleared only when the mark was taken before any failure, so a failed read after the
// mark can be undone and retried.
void JsonReader::rewind(const Mark& mark) {
  pos_ = mark.pos;
  depth_ = mark.depth;
  fresh_ = mark.fresh;
  if (!mark.failed) {
    failed_ = false;
    error_ = JsonError();
  }
}

// Advances over the matched prefix, so the error points at the first differing byte. For example,
// "nul}" fails at `}` with "invalid literal", and "nu" at the end fails with "EOF while parsing a
// value".
bool JsonReader::expect_literal(std::string_view word) {
  size_t matched = 0;
  while (matched < word.size() && pos_ + matched < text_.size() &&
         text_[pos_ + matched] == word[matched]) {
    ++matched;
  }
  pos_ += matched;
  if (matched == word.size()) return true;
  return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid literal");
}

// Returns true once a null was seen even if its literal is malformed; callers check ok() for that.
bool JsonReader::take_null() {
  if (peek() != JsonKind::Null) return false;
  expect_literal("null");
  return true;
}

// The depth bound stops deep nesting before the recursion of skip_value and the record readers can
// exhaust the stack.
bool JsonReader::enter() {
  if (depth_ >= kMaxDepth) {
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  ++depth_;
  fresh_ = true;
  return true;
}

bool JsonReader::begin_object() {
  if (peek() != JsonKind::Object) return invalid_type("a map");
  ++pos_;
  return enter();
}

bool JsonReader::begin_array() {
  if (peek() != JsonKind::Array) return invalid_type("a sequence");
  ++pos_;
  return enter();
}

JsonStep JsonReader::next_member(std::string& key) {
  if (failed_) return JsonStep::Failed;
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object"), JsonStep::Failed;
  // fresh_ is cleared on every step, so only the first member may appear without a leading comma.
  const bool first = std::exchange(fresh_, false);
  if (text_[pos_] == '}') {
    ++pos_;
    // Leaving the container restores the depth that enter raised.
    --depth_;
    return JsonStep::End;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail("expected `,` or `}`"), JsonStep::Failed;
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object"), JsonStep::Failed;
    if (text_[pos_] == '}') return fail("trailing comma"), JsonStep::Failed;
  }
  if (text_[pos_] != '"') return fail("key must be a string"), JsonStep::Failed;
  ++pos_;
  if (!parse_string(key)) return JsonStep::Failed;
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing an object"), JsonStep::Failed;
  if (text_[pos_] != ':') return fail("expected `:`"), JsonStep::Failed;
  ++pos_;
  // The position is now just after `:`, with the member's value unread.
  return JsonStep::Item;
}

JsonStep JsonReader::next_element() {
  if (failed_) return JsonStep::Failed;
  skip_space();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list"), JsonStep::Failed;
  const bool first = std::exchange(fresh_, false);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return JsonStep::End;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail("expected `,` or `]`"), JsonStep::Failed;
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return fail("EOF while parsing a list"), JsonStep::Failed;
    if (text_[pos_] == ']') return fail("trailing comma"), JsonStep::Failed;
  }
  return JsonStep::Item;
}

bool JsonReader::parse_hex4(uint32_t& out) {
  // When fewer than four bytes remain, the position moves to the end so the EOF error is reported
  // there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_]);
    if (v < 0) return fail("invalid \\u escape");
    out = out << 4 | uint32_t(v);
    ++pos_;
  }
  return true;
}

// Called with the position just past the backslash.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      // Steps back so the error points at the escape letter rather than past it.
      --pos_;
      return fail("invalid escape");
  }
  uint32_t cp;
  if (!parse_hex4(cp)) return false;
  if (cp >= kLowSurrogateFirst && cp <= kLowSurrogateLast) {
    return fail("lone surrogate in \\u escape");
  }
  if (cp >= kHighSurrogateFirst && cp < kLowSurrogateFirst) {
    // Only a low surrogate escape may follow a high one.
    if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate in \\u escape");
    pos_ += 2;
    uint32_t low;
    if (!parse_hex4(low)) return false;
    if (low < kLowSurrogateFirst || low > kLowSurrogateLast) {
      return fail("lone surrogate in \\u escape");
    }
    cp = 0x10000 + ((cp - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
  }
  append_utf8(out, cp);
  return true;
}

// Called just past the opening quote. Runs of plain bytes are copied in one append. Bytes of 0x80
// and above pass through unchecked here, because check_json_text already required valid UTF-8.
bool JsonReader::parse_string(std::string& out) {
  out.clear();
  for (;;) {
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const uint8_t c = uint8_t(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail("control character in string");
    ++pos_;
    if (!parse_escape(out)) return false;
  }
}

// Called only where peek saw `-` or a digit. A leading `0` takes no further integer digits, so
// "01" ends after `0` and leaves `1` to the caller's next step.
bool JsonReader::parse_number(Number& out) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return fail("invalid number");
  }
  const size_t integer_end = pos_;
  bool real = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    real = true;
    if (digits() == 0)
      return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    real = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0)
      return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  if (!real) {
    uint64_t value = 0;
    bool overflow = false;
    // The check runs before each multiply. For example, 18446744073709551616 (2^64) overflows on
    // its last digit and falls through to the floating-point path.
    for (size_t i = start + (negative ? 1 : 0); i < integer_end && !overflow; ++i) {
      const uint64_t digit = uint64_t(text_[i] - '0');
      overflow = value > (UINT64_MAX - digit) / 10;
      value = value * 10 + digit;
    }
    // A negative integer must fit a signed 64-bit value; beyond either range the number is
    // taken as a floating-point value, as its magnitude would be.
    constexpr uint64_t kMaxNegativeMagnitude = uint64_t(1) << 63;
    if (!overflow && (!negative || value <= kMaxNegativeMagnitude)) {
      // "-0" is kept as Unsigned 0, so only a nonzero magnitude is Negative; the magnitude reaches
      // 2^63 for the smallest signed 64-bit value.
      out = {negative && value != 0 ? Number::Negative : Number::Unsigned, value, 0.0};
      return true;
    }
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  double real_value = 0;
  // Valid JSON number syntax is also accepted by from_chars. Only the range can fail here, and
  // underflows decides whether that failure means zero or "number out of range".
  const auto [end, ec] =
      std::from_chars(literal.data(), literal.data() + literal.size(), real_value);
  if (ec == std::errc::result_out_of_range && underflows(literal)) {
    real_value = negative ? -0.0 : 0.0;  // too small to tell from zero: a valid JSON number
  } else if (ec != std::errc() || end != literal.data() + literal.size()) {
    return fail("number out of range");
  }
  out = {Number::Float, 0, real_value};
  return true;
}

// Builds the text used in "invalid type" and "invalid value" messages. If to_chars fails, the text
// is left empty.
std::string JsonReader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned:
      return "integer `" + std::to_string(n.magnitude) + "`";
    case Number::Negative:
      return "integer `-" + std::to_string(n.magnitude) + "`";
    case Number::Float:
      break;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n.real);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Shown as a floating-point value even when it has no fraction: 5.0, not 5.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

bool JsonReader::read_string(std::string& out) {
  if (peek() != JsonKind::String) return invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

bool JsonReader::read_bool(bool& out) {
  if (peek() != JsonKind::Boolean) return invalid_type("a boolean");
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

// For example, 5.0 is an invalid type, while -1 and 4294967296 are invalid values, each described
// with its number.
bool JsonReader::read_u32(uint32_t& out) {
  if (peek() != JsonKind::Number) return invalid_type("u32");
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Float) return fail("invalid type: " + describe(n) + ", expected u32");
  if (n.kind == Number::Negative || n.magnitude > UINT32_MAX) {
    return fail("invalid value: " + describe(n) + ", expected u32");
  }
  out = uint32_t(n.magnitude);
  return true;
}

// Consumes the value's opening token so the error position lies after what was found: all of a
// scalar, but only the bracket of a map or sequence. For example, `"abc"` where a map is expected
// gives: invalid type: string "abc", expected a map. If the found value is itself malformed, that
// error is kept instead.
bool JsonReader::invalid_type(const char* expected) {
  std::string found;
  switch (peek()) {
    case JsonKind::Object:
      ++pos_;
      found = "map";
      break;
    case JsonKind::Array:
      ++pos_;
      found = "sequence";
      break;
    case JsonKind::String:
      ++pos_;
      if (!parse_string(scratch_)) return false;
      found = "string " + quoted_text(scratch_);
      break;
    case JsonKind::Number: {
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
      break;
    }
    case JsonKind::Boolean: {
      const bool value = text_[pos_] == 't';
      if (!expect_literal(value ? "true" : "false")) return false;
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonKind::Null:
      if (!expect_literal("null")) return false;
      found = "null";
      break;
    case JsonKind::Invalid:
      if (failed_) return false;
      return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected value");
  }
  return fail("invalid type: " + found + ", expected " + expected);
}

// Keys and strings are parsed into scratch_ and thrown away, but they are fully checked, so
// malformed content inside a skipped value still fails.
bool JsonReader::skip_value() {
  switch (peek()) {
    case JsonKind::Object: {
      if (!begin_object()) return false;
      for (;;) {
        const JsonStep step = next_member(scratch_);
        if (step == JsonStep::End) return true;
        if (step == JsonStep::Failed || !skip_value()) return false;
      }
    }
    case JsonKind::Array: {
      if (!begin_array()) return false;
      for (;;) {
        const JsonStep step = next_element();
        if (step == JsonStep::End) return true;
        if (step == JsonStep::Failed || !skip_value()) return false;
      }
    }
    case JsonKind::String:
      ++pos_;
      return parse_string(scratch_);
    case JsonKind::Number: {
      Number n;
      return parse_number(n);
    }
    case JsonKind::Boolean:
      return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case JsonKind::Null:
      return expect_literal("null");
    case JsonKind::Invalid:
      break;
  }
  if (failed_) return false;
  return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

// Called after the top value; only white space may follow it.
bool JsonReader::finish() {
  if (failed_) return false;
  skip_space();
  if (pos_ < text_.size()) return fail("trailing characters");
  return true;
}

bool check_json_text(std::string_view text, JsonError& error) {
  // A size error has no position. The bound keeps every offset within 32 bits.
  if (uint64_t(text.size()) >= kMaxJsonBytes) {
    error = {"Only support JSON less than 4 GB, the input JSON is too large here, len is " +
                 std::to_string(text.size()),
             false, 0, 0};
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (valid_utf8(bytes, text.size())) return true;
  const Utf8Stop stop = first_utf8_error(bytes, text.size());
  error = {"invalid UTF-8", false, 0, 0};
  // The error points at the index first_utf8_error reports, or at the end of the text when it
  // reports the bytes as valid.
  position_of(text, stop.valid ? text.size() : stop.index, error);
  return false;
}

namespace {

// Whether a character is shown as itself in quoted text: letters, spacing marks, numbers,
// punctuation and symbols are; nonspacing and enclosing marks and every other category are not.
bool shown_as_itself(uint32_t cp) {
  // upper_bound needs the ranges sorted by their first code point. A code point outside every
  // range is not shown as itself.
  const auto ranges = category_ranges();
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](uint32_t c, const CategoryRange& r) { return c < r.first; });
  if (it == ranges.begin()) return false;
  const CategoryRange& range = *(it - 1);
  if (cp > range.last) return false;
  return range.category != GeneralCategory::Mn && range.category != GeneralCategory::Me;
}

void append_code_point_escape(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_code_point_escape(out, c);
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte character, when the bytes from here form a valid one.
    const size_t window = std::min(kMaxUtf8Length, text.size() - i);
    const Utf8Stop stop = first_utf8_error(s + i, window);
    // The length is taken from the lead byte alone. A stray continuation byte counts as 2 and is
    // then caught as invalid by the stop index.
    const size_t length = c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4);
    // For example, a lone 0xC3 at the end gives a window of 1, less than 2, so it is shown as
    // \xc3.
    if ((!stop.valid && stop.index < length) || window < length) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    const uint32_t cp = decode_utf8_char_unchecked(s + i).code_point;
    if (shown_as_itself(cp)) {
      out.append(text.data() + i, length);
    } else {
      append_code_point_escape(out, cp);
    }
    i += length;
  }
  return out + "\"";
}

// For example, {"a","b"} becomes ["a", "b"]; an empty list becomes [].
std::string debug_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(texts[i]);
  }
  return out + "]";
}

}  // namespace vornalith
