// Fuzz target for the document rules of file sources: any bytes, read as JSON Lines or as text cut
// at a separator, must give documents without a crash or a read outside the span (the span is
// copied into a buffer of exactly its size, so AddressSanitizer sees any read past it, including
// the JSON parser's reads past a line). Cutting the span into document-aligned pieces must not
// change its documents, nor where they stop (a bad JSON line, or text that is not UTF-8 when the
// walk checks for it), and neither must reading them from a stream that hands out a few bytes at
// a time. The first input byte chooses the separator, the minimum piece size and the read size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "input/mod.h"
#include "input/stream.h"

namespace {

using namespace vornalith;

std::vector<std::string> documents_of(const uint8_t* data, size_t len, const SourceKind& kind,
                                      DocumentCheck check, bool& failed) {
  std::vector<std::string> out;
  failed = for_each_document(
               data, len, kind,
               [&](const uint8_t* d, size_t n) {
                 out.emplace_back(reinterpret_cast<const char*>(d), n);
               },
               check)
               .has_value();
  return out;
}

// A stream of the span's bytes, at most `step` at a time.
class SpanReader final : public DecompressingReader {
 public:
  SpanReader(const uint8_t* data, size_t len, size_t step) : data_(data), len_(len), step_(step) {}
  Result<size_t> read(uint8_t* out, size_t capacity) override {
    const size_t n = std::min({capacity, step_, len_ - at_});
    if (n != 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  uint64_t announced_size() const override { return 0; }

 private:
  const uint8_t* data_;
  size_t len_, step_, at_ = 0;
};

template <class Stream>
std::vector<std::string> streamed(Stream stream, bool& failed) {
  std::vector<std::string> out;
  for (;;) {
    Result<std::optional<std::string_view>> next = stream.next();
    failed = !next.ok();
    if (failed || !next.value()) return out;
    out.emplace_back(*next.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kSeparators[] = {"\n", "\n\n", "aa", "aba", "abab", "<|e|>"};
  const uint8_t control = data[0];
  std::unique_ptr<uint8_t[]> span(new uint8_t[size - 1 == 0 ? 1 : size - 1]);
  const size_t len = size - 1;
  if (len != 0) std::memcpy(span.get(), data + 1, len);
  const size_t min_piece = control >> 3;

  const SourceKind text{SourceKind::Text{std::string(kSeparators[(control & 7) % 6])}};
  const SourceKind jsonl{SourceKind::Jsonl{"text"}};
  struct Walk {
    const SourceKind* kind;
    DocumentCheck check;
  };
  for (const Walk& walk : {Walk{&text, DocumentCheck::None}, Walk{&text, DocumentCheck::Utf8},
                           Walk{&jsonl, DocumentCheck::None}}) {
    const SourceKind* kind = walk.kind;
    bool failed = false;
    const std::vector<std::string> whole = documents_of(span.get(), len, *kind, walk.check, failed);
    // The pieces hold the span's documents, up to the same failing line if there is one.
    std::vector<std::string> joined;
    bool any_failed = false;
    for (const PieceRange& r : split_at_document_boundaries(span.get(), len, *kind, min_piece)) {
      if (r.start > r.end || r.end > len) std::abort();
      bool piece_failed = false;
      for (std::string& d : documents_of(span.get() + r.start, r.end - r.start, *kind,
                                         walk.check, piece_failed)) {
        if (!any_failed) joined.push_back(std::move(d));
      }
      any_failed |= piece_failed;
    }
    if (any_failed != failed) std::abort();
    if (joined != whole) std::abort();

    // Streamed a few bytes at a time (counting reads streams so, unchecked): the same documents,
    // ending with an error where a line fails.
    if (walk.check != DocumentCheck::None) continue;
    SpanReader reader(span.get(), len, 1 + min_piece % 7);
    bool stream_failed = false;
    const std::vector<std::string> from_stream =
        kind == &jsonl ? streamed(stream_jsonl_texts(reader, "text", 1 + min_piece % 5),
                                  stream_failed)
                       : streamed(stream_separator_split(reader, *text.text()->separator,
                                                         1 + min_piece % 5),
                                  stream_failed);
    if (stream_failed != failed || from_stream != whole) std::abort();
  }
  return 0;
}
