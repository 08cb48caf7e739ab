// Documents read straight from a file's reader (plain or decompressing), a chunk at a time, for
// callers that count a file without holding it whole: memory holds the pending bytes of one
// document (or line) and one read chunk. The documents are those of the same bytes held in
// memory: the non-empty pieces between separator occurrences (found left to right without
// overlap, also across chunks), or the string member of each non-blank JSON line.
//
// A read error or a JSON line that cannot be read ends the stream with an error: the caller
// learns that the documents it has seen are not all there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input/file_source.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "util/error.h"

namespace vornalith {

// The bytes asked of a reader at a time: enough that a call's overhead vanishes, little enough
// to stay in a core's cache while it is split.
inline constexpr size_t kStreamReadChunk = 64 * 1024;

// The pending bytes of a stream: the unconsumed tail of what was read, followed by readable
// (zeroed) padding, so a line parser may read a little past the bytes it is given.
class PendingBytes {
 public:
  const uint8_t* data() const { return buffer_.get(); }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  // How many bytes from offset `at` on may be read (the padding included).
  size_t readable_after(size_t at) const { return capacity_ + kPadding - at; }
  void consume_to(size_t at) { begin_ = at; }

  // Appends up to `chunk` bytes from `reader`: how many (0 at the end of the stream), or the read
  // error (a memory_refused report when the buffer cannot grow). May move the pending bytes to
  // the front: offsets shift by the returned `moved`.
  Result<size_t> read_more(DecompressingReader& reader, size_t chunk, size_t& moved);

 private:
  // What a line parser may read past its input.
  static constexpr size_t kPadding = 64;

  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The documents of a stream cut at a separator. An absent or empty separator makes the whole
// stream one document (read into memory whole; none when the stream is empty).
class StreamSeparatorSplit {
 public:
  StreamSeparatorSplit(DecompressingReader& reader, std::string_view separator,
                       size_t read_chunk = kStreamReadChunk);
  // The next document (valid until the next call), nothing after the last, or the error of the
  // read that failed. Not to be called again after nothing or an error.
  Result<std::optional<std::string_view>> next();

 private:
  Result<std::optional<std::string_view>> whole_stream();

  DecompressingReader& reader_;
  std::optional<SubstringFinder> finder_;
  size_t read_chunk_;
  PendingBytes pending_;
  GrowableBuffer whole_;
  size_t search_from_ = 0;  // no occurrence starts in [begin, search_from_)
  bool done_ = false;
};

inline StreamSeparatorSplit stream_separator_split(DecompressingReader& reader,
                                                   std::string_view separator,
                                                   size_t read_chunk = kStreamReadChunk) {
  return StreamSeparatorSplit(reader, separator, read_chunk);
}

// The string member `field` of each line of a JSON Lines stream; blank lines (only spaces, tabs
// and carriage returns) are skipped, as in a file held in memory.
class StreamJsonlTexts {
 public:
  StreamJsonlTexts(DecompressingReader& reader, std::string_view field,
                   size_t read_chunk = kStreamReadChunk);
  // The next text (valid until the next call), nothing after the last line, or an error: the
  // read's, or "line {n}: {reason}" for a line that cannot be read (n counted from 1). Not to be
  // called again after nothing or an error.
  Result<std::optional<std::string_view>> next();

 private:
  DecompressingReader& reader_;
  std::string field_;
  size_t read_chunk_;
  PendingBytes pending_;
  JsonlLineParser parser_;
  size_t scan_from_ = 0;  // no line feed in [begin, scan_from_)
  size_t line_number_ = 0;
  bool done_ = false;
};

inline StreamJsonlTexts stream_jsonl_texts(DecompressingReader& reader, std::string_view field,
                                           size_t read_chunk = kStreamReadChunk) {
  return StreamJsonlTexts(reader, field, read_chunk);
}

}  // namespace vornalith
