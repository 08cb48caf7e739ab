// Multi-pattern byte-string search (Aho-Corasick): leftmost-longest non-overlapping search for the
// added tokens, and overlapping search that reports every occurrence of every pattern.
//
// The automaton is a DFA over byte classes. Its shallow states (where a scan spends nearly all its
// time) live in one dense table; deep states of very large pattern sets keep sparse edges plus a
// failure link, so memory stays proportional to the patterns. While the scan sits in the start
// state, a prefilter (first two bytes of the patterns, SIMD) jumps to the next place where a
// pattern can begin, and switches itself off for a search where it keeps stopping after a few
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace vornalith {

struct AcMatch {
  uint32_t pattern;  // index into the pattern list given to build()
  size_t start;      // byte range [start, end) of the haystack
  size_t end;

  bool operator==(const AcMatch&) const = default;
};

// Knobs of the automaton's internal form. Matches never depend on them; tests change them to reach
// the sparse states and the scalar prefilter.
struct AcBuildOptions {
  // Dense-table states at most (the shallowest ones); 0 = as many as fit in the memory budget.
  size_t max_dense_states = 0;
  // False: the prefilter never takes its SIMD path.
  bool allow_simd = true;
};

class AhoCorasick {
 public:
  // Builds the automaton over `patterns` (byte strings; empty ones never match). Fails only when
  // the automaton would be too large to index (more than 2^31 states or patterns).
  static Result<std::shared_ptr<const AhoCorasick>> build(
      const std::vector<std::string_view>& patterns, const AcBuildOptions& options = {});

  // Leftmost-longest match in haystack[from, size): among the matches that start leftmost, the
  // longest; among equal ones, the lowest pattern number. Unanchored.
  std::optional<AcMatch> find_leftmost_longest(std::string_view haystack, size_t from = 0) const;

  // Calls f(AcMatch) for every occurrence of every non-empty pattern in haystack, overlapping
  // ones included, in order of their end position (ties in no particular order). f returns false
  // to stop early (an f returning void sees every match).
  template <class F>
  void for_each_overlapping(std::string_view haystack, F&& f) const {
    using Fn = std::remove_reference_t<F>;
    auto thunk = [](void* ctx, const AcMatch& m) -> bool {
      Fn& fn = *static_cast<Fn*>(ctx);
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const AcMatch&>>) {
        fn(m);
        return true;
      } else {
        return static_cast<bool>(fn(m));
      }
    };
    overlapping_search(haystack, thunk, const_cast<void*>(static_cast<const void*>(&f)));
  }

  size_t pattern_count() const { return pattern_lengths_.size(); }
  size_t max_pattern_length() const { return max_len_; }

 private:
  friend struct AcBuilder;
  enum class Prefilter : uint8_t { kNone, kOneByte, kByteSetScalar, kPairAvx2 };
  struct ScanCursor;

  AhoCorasick() = default;

  // Same as for_each_overlapping, with the callback made plain.
  void overlapping_search(std::string_view haystack, bool (*report)(void*, const AcMatch&),
                          void* ctx) const;
  // Runs the dense table from the cursor until it reaches a dense match state or a sparse state
  // (it then stands just after the byte that led there) or the end of the text.
  void scan_dense(const uint8_t* text, size_t size, ScanCursor& c) const;
  // Position of the next byte at or after `i` that may begin a pattern, or `size`.
  size_t skip_to_candidate(const uint8_t* text, size_t i, size_t size) const;
  // Moves the cursor to the next position (the current one included) after which some pattern
  // ends; false when the text ends first.
  bool advance_to_output(const uint8_t* text, size_t size, ScanCursor& c) const;
  uint32_t step(uint32_t handle, uint8_t byte) const;
  uint32_t state_of(uint32_t handle) const;

  std::vector<uint32_t> pattern_lengths_;
  size_t max_len_ = 0;

  // A state handle is the state's row offset in table_ when the state is dense, else
  // dense_end_ + (state - dense_count_). Dense states are numbered non-matching first, so one
  // comparison with match_threshold_ tells whether the scan needs a closer look.
  std::array<uint8_t, 256> byte_class_{};
  uint32_t class_count_ = 1;  // a dense row: class_count_ transitions, then the state number
  uint32_t match_threshold_ = 0;
  uint32_t dense_end_ = 0;
  uint32_t dense_count_ = 0;
  std::vector<uint32_t> table_;

  // By state number.
  std::vector<uint32_t> depth_;
  std::vector<uint32_t> longest_pattern_;  // lowest-numbered longest pattern ending here, or none
  std::vector<uint32_t> longest_len_;
  std::vector<uint32_t> next_output_;  // nearest shorter suffix state that ends patterns, or none
  // Patterns ending exactly at state s: own_patterns_[own_begin_[s], own_begin_[s + 1]).
  std::vector<uint32_t> own_begin_;
  std::vector<uint32_t> own_patterns_;

  // By sparse index (state - dense_count_): failure link (a handle) and byte-sorted edges.
  std::vector<uint32_t> sparse_fail_;
  std::vector<uint32_t> sparse_edge_begin_;
  std::vector<uint8_t> sparse_edge_byte_;
  std::vector<uint32_t> sparse_edge_target_;  // handles

  Prefilter prefilter_ = Prefilter::kNone;
  bool never_matches_ = true;
  uint8_t first_byte_ = 0;                    // kOneByte
  std::array<uint8_t, 256> is_first_byte_{};  // exact set of bytes that begin a pattern
  // kPairAvx2: bucket bits by the low and high nibble of a pattern's first byte, then of its
  // second byte; a two-byte prefix has a bucket in all four.
  std::array<uint8_t[16], 4> pair_tables_{};
};

}  // namespace vornalith
