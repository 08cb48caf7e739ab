#include "input/stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vornalith {

Result<size_t> PendingBytes::read_more(DecompressingReader& reader, size_t chunk, size_t& moved) {
  moved = 0;
  const size_t pending = end_ - begin_;
  if (capacity_ - end_ < chunk) {
    // Room at the front is reused only when it is at least what must move, so no byte is moved
    // more often than bytes are consumed; otherwise the buffer doubles.
    if (begin_ >= pending && capacity_ - pending >= chunk) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    } else {
      const size_t capacity = std::max(capacity_ * 2, pending + chunk);
      // The document (or line) decides how far this grows: memory refused fails the stream.
      std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[capacity + kPadding]());
      if (!larger) return memory_refused(capacity + kPadding);
      if (pending > 0) std::memcpy(larger.get(), buffer_.get() + begin_, pending);
      buffer_ = std::move(larger);
      capacity_ = capacity;
    }
    moved = begin_;
    begin_ = 0;
    end_ = pending;
  }
  Result<size_t> got = reader.read(buffer_.get() + end_, chunk);
  if (got) end_ += got.value();
  return got;
}

// ---- Separated text --------------------------------------------------------------------------

StreamSeparatorSplit::StreamSeparatorSplit(DecompressingReader& reader, std::string_view separator,
                                           size_t read_chunk)
    : reader_(reader), read_chunk_(read_chunk) {
  if (!separator.empty()) finder_.emplace(separator);
}

Result<std::optional<std::string_view>> StreamSeparatorSplit::whole_stream() {
  done_ = true;
  const Status read = read_stream_to_end(reader_, whole_);
  if (!read) return read.error();
  if (whole_.size() == 0) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>(whole_.data()), whole_.size()));
}

Result<std::optional<std::string_view>> StreamSeparatorSplit::next() {
  using Next = std::optional<std::string_view>;
  if (done_) return Next();
  if (!finder_) return whole_stream();
  const size_t k = finder_->size();
  for (;;) {
    const uint8_t* data = pending_.data();
    const size_t begin = pending_.begin(), end = pending_.end();
    const size_t at = data != nullptr ? finder_->find(data, end, search_from_) : end;
    if (at < end) {
      pending_.consume_to(at + k);
      search_from_ = at + k;
      if (at > begin) return Next(std::string_view(reinterpret_cast<const char*>(data) + begin,
                                                   at - begin));
      continue;  // a separator right after the last: no empty document
    }
    // An occurrence may begin in the last k - 1 bytes and end in bytes not read yet.
    search_from_ = std::max({search_from_, begin, end >= k - 1 ? end - (k - 1) : 0});
    size_t moved = 0;
    Result<size_t> got = pending_.read_more(reader_, read_chunk_, moved);
    search_from_ -= moved;
    if (!got) {
      done_ = true;
      return std::move(got).error();
    }
    if (got.value() == 0) {
      done_ = true;
      if (pending_.begin() == pending_.end()) return Next();
      // The rest is the last document; a partial separator at the very end stays in it.
      return Next(std::string_view(reinterpret_cast<const char*>(pending_.data()) +
                                       pending_.begin(),
                                   pending_.end() - pending_.begin()));
    }
  }
}

// ---- JSON Lines ------------------------------------------------------------------------------

StreamJsonlTexts::StreamJsonlTexts(DecompressingReader& reader, std::string_view field,
                                   size_t read_chunk)
    : reader_(reader), field_(field), read_chunk_(read_chunk) {}

Result<std::optional<std::string_view>> StreamJsonlTexts::next() {
  using Next = std::optional<std::string_view>;
  while (!done_) {
    const uint8_t* data = pending_.data();
    const size_t end = pending_.end();
    const void* lf = data != nullptr ? std::memchr(data + scan_from_, '\n', end - scan_from_)
                                     : nullptr;
    size_t line_start = pending_.begin(), line_end;
    if (lf != nullptr) {
      line_end = size_t(static_cast<const uint8_t*>(lf) - data);
      pending_.consume_to(line_end + 1);
      scan_from_ = line_end + 1;
    } else {
      size_t moved = 0;
      Result<size_t> got = pending_.read_more(reader_, read_chunk_, moved);
      scan_from_ = end - moved;
      if (!got) {
        done_ = true;
        return std::move(got).error();
      }
      if (got.value() != 0) continue;
      // The end of the stream: what is left is the last line, without a line feed.
      done_ = true;
      line_start = pending_.begin();
      line_end = pending_.end();
      if (line_start == line_end) return Next();
      pending_.consume_to(line_end);
    }
    ++line_number_;
    const uint8_t* line = pending_.data() + line_start;
    const size_t len = line_end - line_start;
    if (blank_jsonl_line(line, len)) continue;
    std::string reason;
    const Next text = parser_.lookup(line, len, pending_.readable_after(line_end), field_, reason);
    if (!text) {
      done_ = true;
      return ErrorReport("line " + std::to_string(line_number_) + ": " + reason);
    }
    return text;
  }
  return Next();
}

}  // namespace vornalith
