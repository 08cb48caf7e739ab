// JSON Lines documents: the string value of one top-level member of each line, read with
// simdjson's On-Demand parser, which validates the line's UTF-8 and walks its values once without
// building a tree of them.
//
// JsonlLineParser reads one line at a time and serves every reader of lines: next_jsonl_text walks
// the lines of an in-memory span; a streaming reader can hand it the lines it assembles itself.
// A line that cannot be read is a failure value naming the line and the reason, never an
// exception: the caller decides what it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornalith {

// Why a line gave no document, and where that line starts.
struct JsonlFailure {
  const uint8_t* line;
  std::string reason;
};

// Whether a line holds nothing but spaces, tabs and carriage returns (the blank lines of CRLF
// files among them): such lines are skipped, not read.
bool blank_jsonl_line(const uint8_t* line, size_t len);

// One parser: not shared between threads. Keeps its buffers between lines, so a reader that uses
// one for many lines allocates only for the longest.
class JsonlLineParser {
 public:
  JsonlLineParser();
  ~JsonlLineParser();
  JsonlLineParser(const JsonlLineParser&) = delete;
  JsonlLineParser& operator=(const JsonlLineParser&) = delete;

  // The decoded string value of member `field` of the object on the line (line feed excluded).
  // The line must hold one object, followed by nothing but blanks or a carriage return, and every
  // value in it must be valid JSON; names are compared unescaped, and of a name given twice the
  // first counts. The view lives until the next call. Otherwise nothing, with `reason` set:
  // simdjson's description of the error, "not an object", "missing field `{field}`",
  // "field `{field}` is not a string", "text after the JSON object" or "the line starts with a
  // UTF-8 byte order mark". `readable_after` is how many bytes after the line may be read (the
  // parser reads a little past its input): with too few the line is copied into a padded buffer
  // first.
  std::optional<std::string_view> lookup(const uint8_t* line, size_t len, size_t readable_after,
                                         std::string_view field, std::string& reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The documents of a JSON Lines span, one step at a time.
class JsonlState {
 public:
  JsonlState(const uint8_t* data, size_t len, std::string_view field)
      : data_(data), len_(len), field_(field) {}

  // Set once next_jsonl_text has stopped at a line it could not read.
  const std::optional<JsonlFailure>& failure() const { return failure_; }

 private:
  friend std::optional<std::string_view> next_jsonl_text(JsonlState& state);

  const uint8_t* data_;
  size_t len_;
  std::string field_;
  size_t cursor_ = 0;
  JsonlLineParser parser_;
  std::optional<JsonlFailure> failure_;
};

// The next document of the span: the text of the next non-blank line (a view valid until the next
// call), or nothing at the end of the span or at a line that cannot be read (then failure() says
// which). Callers stop at the first nothing.
std::optional<std::string_view> next_jsonl_text(JsonlState& state);

// The 1-based number of the line of `file` that starts at `line` (counted only on the error path).
size_t jsonl_line_number(std::span<const uint8_t> file, const uint8_t* line);

}  // namespace vornalith
