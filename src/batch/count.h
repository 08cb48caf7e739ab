// Pretoken counting: how often every kind-0 (r50k) pretoken occurs in the documents of a text,
// whatever tokenizer exists. A text is cut into documents at a separator (the non-empty pieces
// between its occurrences, found from left to right without overlap); each document is
// pretokenized by itself. A large buffer is counted in ranges on the thread pool, one map per
// range, merged in range order.
//
// Two key forms: PretokenCounts views the counted text (no copy per pretoken; the map must not
// outlive the text), OwnedPretokenCounts owns its keys (for text that goes before the counts do,
// such as the documents of a decompressed stream).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vornalith {

// The separator that cuts documents when the caller gives none.
inline constexpr std::string_view kDefaultDocumentSeparator = "<|endoftext|>";

// A fixed, unseeded hash of a byte string: the same in every process and every call.
struct PretokenKeyHash {
  using is_transparent = void;
  using is_avalanching = void;  // every output bit depends on every input bit already

  static uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 product = (unsigned __int128)a * b;
    return uint64_t(product) ^ uint64_t(product >> 64);
  }
  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  size_t operator()(std::string_view key) const noexcept {
    // Two odd constants with well-mixed bits (digits of pi and e), so no input word folds to zero
    // by accident.
    constexpr uint64_t kMixA = 0x243F6A8885A308D3ull;
    constexpr uint64_t kMixB = 0xB7E151628AED2A6Bull;
    const char* p = key.data();
    const size_t n = key.size();
    uint64_t a, b, seed = kMixA ^ n;
    if (n <= 16) {
      if (n >= 4) {
        // Two overlapping 4-byte reads from each end cover every byte of 4 to 16.
        const size_t step = (n >> 3) << 2;
        a = (load32(p) << 32) | load32(p + step);
        b = (load32(p + n - 4) << 32) | load32(p + n - 4 - step);
      } else if (n > 0) {
        a = (uint64_t(uint8_t(p[0])) << 16) | (uint64_t(uint8_t(p[n >> 1])) << 8) | uint8_t(p[n - 1]);
        b = 0;
      } else {
        a = b = 0;
      }
    } else {
      size_t i = 0;
      for (; i + 16 < n; i += 16) seed = fold(load64(p + i) ^ kMixB, load64(p + i + 8) ^ seed);
      a = load64(p + n - 16);
      b = load64(p + n - 8);
    }
    return fold(a ^ kMixB, b ^ seed);
  }
};

// Byte equality, with short keys (most pretokens) compared in a few word loads instead of a call.
struct PretokenKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    using H = PretokenKeyHash;
    if (n >= 8 && n <= 16) {
      return H::load64(p) == H::load64(q) && H::load64(p + n - 8) == H::load64(q + n - 8);
    }
    if (n >= 4 && n < 8) {
      return H::load32(p) == H::load32(q) && H::load32(p + n - 4) == H::load32(q + n - 4);
    }
    if (n < 4) {
      for (size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return false;
      }
      return true;
    }
    return std::memcmp(p, q, n) == 0;
  }
};

// Pretoken bytes -> number of occurrences (each at least 1). Iteration order is the table's own.
using PretokenCounts =
    boost::unordered_flat_map<std::string_view, uint64_t, PretokenKeyHash, PretokenKeyEqual>;
using OwnedPretokenCounts =
    boost::unordered_flat_map<std::string, uint64_t, PretokenKeyHash, PretokenKeyEqual>;

// Finds a separator in a text; built once per job.
class SeparatorFinder {
 public:
  explicit SeparatorFinder(std::string_view separator) : separator_(separator) {}
  // The offset of the first occurrence that starts in [from, to) and ends by `to`, or npos.
  size_t find(std::string_view text, size_t from, size_t to) const;

 private:
  std::string_view separator_;
};

// One range of the text and a cursor over its documents.
struct CountJob {
  SeparatorFinder finder;
  std::string_view text;       // the whole text
  std::string_view separator;  // may be empty: the range is one document
  size_t position;             // start of what the job has not consumed yet
  size_t end;                  // end of the range
  bool finished = false;       // the last document has been taken
};

// Range boundaries for `threads` jobs: 0, then just after separator occurrences near each
// len / threads step, then the text's length; strictly increasing. Only occurrences that the
// left-to-right scan of the whole text also takes are used, so a separator that overlaps itself
// (such as "\n\n") cuts the same documents for every thread count. The empty text has the one
// range [0, 0).
std::vector<size_t> plan_count_ranges(std::string_view text, std::string_view separator,
                                      size_t threads);

// Counts every non-empty document of the job's range into `counts`.
PretokenCounts& count_pretokens_job(CountJob& job, PretokenCounts& counts);

// Adds 1 for every pretoken of one document; keys view the document.
PretokenCounts& count_pretokens_r50k(PretokenCounts& counts, std::string_view document);

// The same with keys that own their bytes: one document of a stream whose text does not outlive
// the count. A key is copied only when it is new.
OwnedPretokenCounts& count_document_pretokens(OwnedPretokenCounts& counts,
                                              std::string_view document);

// `left` with `right`'s counts added; an empty `left` simply becomes `right`.
PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right);
OwnedPretokenCounts merge_pretoken_counts(OwnedPretokenCounts left, OwnedPretokenCounts right);

// Counts the ranges between consecutive boundaries as pool jobs (a single range on the calling
// thread) and merges their maps in range order.
PretokenCounts count_planned_ranges(std::string_view text, std::string_view separator,
                                    const std::vector<size_t>& boundaries);

// The whole count of one buffer over the pool's threads, with its two lines on standard error
// ("Using {} threads for pretokenization", "Pretokenization took {}"). Never fails.
PretokenCounts count_pretokens_parallel(std::string_view text, std::string_view separator);

}  // namespace vornalith
