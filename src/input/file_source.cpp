#include "input/file_source.h"

#include <emmintrin.h>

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

// Bytes compared per step: one SSE2 register (part of every x86-64 processor).
constexpr size_t kBlock = 16;
// A text where candidates (first and last byte matching) keep failing is handed to memmem, whose
// worst case stays linear: after this many failed candidates plus one per 64 bytes searched.
constexpr size_t kFreeMisses = 16;
constexpr size_t kBytesPerMiss = 64;

}  // namespace

size_t SubstringFinder::find(const uint8_t* data, size_t len, size_t from) const {
  const size_t k = needle_.size();
  if (from >= len || len - from < k) return len;
  const auto* needle = reinterpret_cast<const uint8_t*>(needle_.data());
  if (k == 1) {
    const void* hit = std::memchr(data + from, needle[0], len - from);
    return hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - data) : len;
  }
  // Candidates are positions whose byte equals the needle's first and whose byte k - 1 further
  // on equals its last, sixteen positions at a time; each is then checked in full.
  const __m128i first = _mm_set1_epi8(char(needle[0]));
  const __m128i last = _mm_set1_epi8(char(needle[k - 1]));
  size_t at = from;
  size_t misses = 0;
  while (at + k - 1 + kBlock <= len) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + k - 1));
    unsigned mask = unsigned(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t q = at + size_t(__builtin_ctz(mask));
      if (std::memcmp(data + q + 1, needle + 1, k - 2) == 0) return q;
      ++misses;
      mask &= mask - 1;
    }
    at += kBlock;
    if (misses > kFreeMisses + (at - from) / kBytesPerMiss) {
      const void* hit = ::memmem(data + at, len - at, needle, k);
      return hit != nullptr ? size_t(static_cast<const uint8_t*>(hit) - data) : len;
    }
  }
  for (; at + k <= len; ++at) {
    if (data[at] == needle[0] && std::memcmp(data + at + 1, needle + 1, k - 1) == 0) return at;
  }
  return len;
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

// For a separator that can overlap itself the leftmost occurrence may not be one the split takes:
// back up through the run of overlapping occurrences around it (not before `s`) to the first,
// which the split takes, then step forward the way the split does.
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
