#include "input/file_source.h"

#include <cstring>

namespace vornalith {

const std::string* SourceKind::cutting_separator() const {
  const Text* t = text();
  return t != nullptr && t->separator && !t->separator->empty() ? &*t->separator : nullptr;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The final component of a path, ignoring trailing slashes and "." components; empty when there
// is none or it is "..".
std::string_view file_name_of(std::string_view path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return {};
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    const std::string_view component = path.substr(start, end - start);
    if (component == ".") {
      end = start;
      continue;
    }
    if (component == "..") return {};
    return component;
  }
}

}  // namespace

PathClass classify_source_path(std::string_view path) {
  std::string_view name = file_name_of(path);
  if (name.empty()) return {false, Compression::None};
  // Only the suffix bytes count: a name that is not UTF-8 is classified like any other.
  struct Suffix {
    std::string_view text;
    Compression compression;
  };
  static constexpr Suffix kSuffixes[] = {
      {".zst", Compression::Zstd}, {".zstd", Compression::Zstd}, {".gz", Compression::Gzip}};
  Compression compression = Compression::None;
  for (const Suffix& suffix : kSuffixes) {
    if (ends_with(name, suffix.text)) {
      compression = suffix.compression;
      name.remove_suffix(suffix.text.size());
      break;
    }
  }
  return {ends_with(name, ".jsonl"), compression};
}

// ---- Plain-text documents --------------------------------------------------------------------

SubstringFinder::SubstringFinder(std::string_view needle) : needle_(needle) {
  self_overlapping_ = false;
  for (size_t shift = 1; shift < needle_.size() && !self_overlapping_; ++shift) {
    self_overlapping_ = needle_.compare(shift, std::string::npos, needle_, 0,
                                        needle_.size() - shift) == 0;
  }
}

namespace {

// Candidates for an occurrence come from a vectorised search for the needle's first byte, which in
// text is several times faster than a general substring search; after this many candidates that
// were not occurrences, the rest of the search is left to memmem, whose worst case stays linear.
constexpr int kFalseCandidates = 16;

}  // namespace

size_t SubstringFinder::find(const uint8_t* data, size_t len, size_t from) const {
  const size_t k = needle_.size();
  if (from >= len || len - from < k) return len;
  const size_t last_start = len - k;  // the last position where an occurrence fits
  size_t at = from;
  for (int misses = 0; misses < kFalseCandidates; ++misses) {
    const void* c = std::memchr(data + at, needle_[0], last_start - at + 1);
    if (c == nullptr) return len;
    const size_t q = size_t(static_cast<const uint8_t*>(c) - data);
    if (std::memcmp(data + q + 1, needle_.data() + 1, k - 1) == 0) return q;
    at = q + 1;
    if (at > last_start) return len;
  }
  const void* hit = ::memmem(data + at, len - at, needle_.data(), k);
  return hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - data) : len;
}

bool SubstringFinder::at(const uint8_t* data, size_t at) const {
  return std::memcmp(data + at, needle_.data(), needle_.size()) == 0;
}

std::optional<std::span<const uint8_t>> SeparatorSplit::next() {
  if (finished_) return std::nullopt;
  const size_t k = finder_.size();
  while (pos_ < len_) {
    const size_t q = finder_.find(data_, len_, pos_);
    if (q == len_) break;
    const size_t start = pos_;
    pos_ = q + k;
    if (q > start) return std::span<const uint8_t>(data_ + start, q - start);
  }
  if (pos_ >= len_) return std::nullopt;
  finished_ = true;
  return std::span<const uint8_t>(data_ + pos_, len_ - pos_);
}

// ---- Document-aligned pieces -----------------------------------------------------------------

namespace {

// The first occurrence at or after `from` that a whole-span split resuming at `s` takes. For a
// separator that can overlap itself the leftmost occurrence may not be one: back up through the
// run of overlapping occurrences around it (not before `s`) to the first, which the split takes,
// then step forward the way the split does.
size_t taken_occurrence(const uint8_t* data, size_t len, const SubstringFinder& finder, size_t s,
                        size_t from) {
  const size_t q = finder.find(data, len, from);
  if (q == len || !finder.self_overlapping()) return q;
  const size_t k = finder.size();
  size_t first = q;
  for (;;) {
    const size_t lo = first - s >= k - 1 ? first - (k - 1) : s;
    size_t earlier = first;
    for (size_t j = lo; j < first; ++j) {
      if (finder.at(data, j)) {
        earlier = j;
        break;
      }
    }
    if (earlier == first) break;
    first = earlier;
  }
  size_t taken = first;
  while (taken < from) {
    taken = finder.find(data, len, taken + k);
    if (taken == len) return len;
  }
  return taken;
}

}  // namespace

std::vector<PieceRange> split_at_document_boundaries(const uint8_t* data, size_t len,
                                                     const SourceKind& kind, size_t min_piece) {
  std::vector<PieceRange> pieces;
  if (len == 0) return {{0, 0}};
  size_t s = 0;
  if (kind.jsonl() != nullptr) {
    while (s + min_piece < len) {
      const void* lf = std::memchr(data + s + min_piece, '\n', len - (s + min_piece));
      if (lf == nullptr) break;
      const size_t f = size_t(static_cast<const uint8_t*>(lf) - data);
      pieces.push_back({s, f + 1});
      s = f + 1;
      if (s >= len) return pieces;
    }
    pieces.push_back({s, len});
    return pieces;
  }
  const std::string* separator = kind.cutting_separator();
  if (separator == nullptr) return {{0, len}};
  const SubstringFinder finder(*separator);
  const size_t k = finder.size();
  while (s + min_piece < len && len - (s + min_piece) >= k) {
    const size_t q = taken_occurrence(data, len, finder, s, s + min_piece);
    if (q == len) break;
    pieces.push_back({s, q});
    s = q + k;
    if (s >= len) return pieces;
  }
  pieces.push_back({s, len});
  return pieces;
}

std::vector<FilePieceRange> file_chunk_pieces(const std::vector<std::span<const uint8_t>>& views,
                                              const SourceKind& kind, size_t min_piece) {
  std::vector<FilePieceRange> out;
  for (size_t i = 0; i < views.size(); ++i) {
    for (const PieceRange& r :
         split_at_document_boundaries(views[i].data(), views[i].size(), kind, min_piece)) {
      out.push_back({i, r});
    }
  }
  return out;
}

}  // namespace vornalith
