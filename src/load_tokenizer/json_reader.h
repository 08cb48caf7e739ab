// A one-pass JSON reader for typed records. The caller asks for the value it expects next (an
// object's members one at a time, an array's elements, a string, a u32, a boolean) and the reader
// checks the syntax as it goes; no document tree is built. Values the caller does not want are
// skipped, still fully checked.
//
// Failures are values: the first one is kept in the reader with its position (line from 1, column
// = bytes of that line read so far) and every call after it returns false at once. Their texts
// follow one convention: "missing field `x`", "duplicate field `x`", "invalid length N, expected
// ...", "invalid type: <found>, expected ...", "invalid value: <found>, expected ...", plus the
// reader's own syntax texts, each shown with the suffix " at line L column C".
//
// Hostile input is an error, never a crash: nesting is limited to kMaxDepth levels (recursion
// depth is bounded by it), numbers beyond the double range are refused, and the text must be
// valid UTF-8 (checked up front by check_json_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornalith {

struct JsonError {
  std::string message;
  bool has_position = false;
  uint64_t line = 0;
  uint64_t column = 0;

  // The message, followed by " at line L column C" when the position is known.
  std::string display() const;
};

// What the next value is, judged from its first character.
enum class JsonKind : uint8_t { Object, Array, String, Number, Boolean, Null, Invalid };

// One step through an object's members or an array's elements.
enum class JsonStep : uint8_t { Item, End, Failed };

class JsonReader {
 public:
  // Objects and arrays open at once; deeper documents are refused.
  static constexpr size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ok() const { return !failed_; }
  // Records `message` at the current position (unless a failure is recorded already); false.
  bool fail(std::string message);
  const JsonError& error() const { return error_; }

  // Skips white space and classifies the next value without consuming it.
  JsonKind peek();
  // Consumes a null when one comes next.
  bool take_null();

  // Consumes the `{` of an object (counting one nesting level). Then next_member either reads
  // the next key and its `:` into `key` (Item) or the closing `}` (End).
  bool begin_object();
  JsonStep next_member(std::string& key);
  // Consumes the `[` of an array (one nesting level). Then next_element either stands before the
  // next element (Item) or has read the closing `]` (End).
  bool begin_array();
  JsonStep next_element();

  // Typed values; a value of another kind is "invalid type: <found>, expected a string" (or "a
  // boolean").
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  // An integer from 0 to 4294967295; other integers are "invalid value: ..., expected u32".
  bool read_u32(uint32_t& out);

  // Consumes the next value, whatever it is, and fails with "invalid type: <found>, expected
  // <expected>". For an object or an array only its opening character is consumed.
  bool invalid_type(const char* expected);

  // Reads over one whole value of any kind.
  bool skip_value();

  // Requires that only white space is left.
  bool finish();

  // A place before a value, to read that value again from: a record may be tried one way and,
  // once that has failed, read another way.
  struct Mark {
    size_t pos;
    size_t depth;
    bool fresh;
    bool failed;
  };
  // Skips white space and marks the place.
  Mark mark();
  // The text from `mark` to the end.
  std::string_view text_from(const Mark& mark) const { return text_.substr(mark.pos); }
  // Returns to `mark`, forgetting what was read and any failure recorded since.
  void rewind(const Mark& mark);

 private:
  struct Number {
    enum Kind : uint8_t { Unsigned, Negative, Float } kind;
    uint64_t magnitude;  // Unsigned: the value; Negative: minus the value
    double real;         // Float
  };

  void skip_space();
  bool expect_literal(std::string_view word);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(uint32_t& out);
  bool parse_number(Number& out);
  bool enter();
  static std::string describe(const Number& n);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // Set by opening an object or array: its first member or element needs no comma before it.
  bool fresh_ = false;
  bool failed_ = false;
  std::string scratch_;  // values read only to be checked or described
  JsonError error_;
};

// The checks made before reading: the size limit (documents of 4 GiB or more are refused
// without a position) and UTF-8 validity (refused at the first bad byte). True when the text
// may be read.
bool check_json_text(std::string_view text, JsonError& error);

// The quoted form of a text in messages: double quotes around it; a backslash before `"` and
// `\`; \t \r \n \0 for tab, carriage return, line feed and NUL; \u{hex} for characters that are
// not printable (controls, format characters, unassigned and private-use code points, white
// space other than the plain space) and for combining marks (Mn, Me), which would otherwise
// attach to the quote; \xNN for a byte that is not part of valid UTF-8; every other character
// as itself.
std::string quoted_text(std::string_view text);

// "[" + the quoted texts separated by ", " + "]".
std::string debug_list(std::span<const std::string> texts);

}  // namespace vornalith
