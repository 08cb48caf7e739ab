#include "bpe/aho_corasick.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "util/cpu.h"

namespace vornalith {

namespace {

constexpr uint32_t kAbsent = UINT32_MAX;  // no pattern, no state
// State numbers and handles are 32-bit; below 2^31 states every handle (a dense table offset
// plus a sparse index) still fits.
constexpr size_t kMaxStates = size_t{1} << 31;
constexpr size_t kMaxPatterns = size_t{1} << 31;
// 8 MiB of dense transitions: all states of typical added-token sets, and the shallow states (the
// ones a scan lives in) of sets with ~10,000 patterns.
constexpr size_t kDenseTableMaxEntries = (size_t{8} << 20) / sizeof(uint32_t);
// Larger sets of first bytes are too frequent in text for skipping to pay off.
constexpr size_t kMaxPrefilterBytes = 16;
// Skipping pays while it passes over this many bytes per call on average (a call costs about as
// much as stepping the table over a few bytes); judged once a search has made enough calls.
constexpr size_t kMinAverageSkip = 8;
constexpr uint32_t kSkipProbation = 32;
// The pair prefilter gives each first byte a bucket bit; past 8 first bytes buckets are shared and
// the test admits a few extra positions, which the automaton then simply steps over.
constexpr uint32_t kPairBuckets = 8;

// Splits each byte of x into its low and high nibble and looks both up in 16-byte tables (the
// same in both lanes); a byte passes for the bucket bits set in both entries.
__attribute__((target("avx2"))) inline __m256i nibble_buckets(__m256i x, __m256i low_table,
                                                              __m256i high_table) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(x, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(low_table, lo), _mm256_shuffle_epi8(high_table, hi));
}

__attribute__((target("avx2"))) inline __m256i broadcast_table(const uint8_t* table16) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table16)));
}

// First position i in [from, size) where text[i] and text[i + 1] pass the bucket test for one
// common bucket (a superset of the two-byte pattern prefixes), or where text[i] begins a pattern
// among the last 32 bytes, or size. tables: first low, first high, second low, second high.
__attribute__((target("avx2"))) size_t skip_pair_avx2(const uint8_t* text, size_t from, size_t size,
                                                      const uint8_t (*tables)[16],
                                                      const uint8_t* is_first) {
  const __m256i first_low = broadcast_table(tables[0]);
  const __m256i first_high = broadcast_table(tables[1]);
  const __m256i second_low = broadcast_table(tables[2]);
  const __m256i second_high = broadcast_table(tables[3]);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = from;
  for (; i + 33 <= size; i += 32) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 1));
    const __m256i hit = _mm256_and_si256(nibble_buckets(x0, first_low, first_high),
                                         nibble_buckets(x1, second_low, second_high));
    const auto miss = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, zero)));
    if (miss != 0xFFFFFFFFu) return i + static_cast<size_t>(__builtin_ctz(~miss));
  }
  while (i < size && !is_first[text[i]]) ++i;
  return i;
}

}  // namespace

// Where a scan stands: position, state handle, and whether skipping still pays in this search.
struct AhoCorasick::ScanCursor {
  size_t i;
  uint32_t s;
  bool prefilter_on;
  size_t skips;
  size_t skipped;
};

struct AcBuilder {
  static Result<std::shared_ptr<const AhoCorasick>> run(
      const std::vector<std::string_view>& patterns, const AcBuildOptions& options);
};

Result<std::shared_ptr<const AhoCorasick>> AhoCorasick::build(
    const std::vector<std::string_view>& patterns, const AcBuildOptions& options) {
  return AcBuilder::run(patterns, options);
}

Result<std::shared_ptr<const AhoCorasick>> AcBuilder::run(
    const std::vector<std::string_view>& patterns, const AcBuildOptions& options) {
  const auto too_large = [](const std::string& what) {
    return ErrorReport("pattern set too large for the automaton: " + what);
  };
  if (patterns.size() >= kMaxPatterns) {
    return too_large(std::to_string(patterns.size()) + " patterns");
  }
  std::shared_ptr<AhoCorasick> ac(new AhoCorasick());
  ac->pattern_lengths_.resize(patterns.size());
  size_t total_len = 0;
  for (size_t k = 0; k < patterns.size(); ++k) {
    const size_t len = patterns[k].size();
    if (len >= kMaxStates) return too_large("a pattern of " + std::to_string(len) + " bytes");
    ac->pattern_lengths_[k] = static_cast<uint32_t>(len);
    ac->max_len_ = std::max(ac->max_len_, len);
    total_len += len;
  }

  // Trie, nodes numbered in order of creation.
  struct Edge {
    uint32_t parent;
    uint8_t byte;
    uint32_t child;
  };
  std::vector<Edge> edges;
  std::vector<uint32_t> trie_depth{0};
  std::vector<std::pair<uint32_t, uint32_t>> terminals;  // (node, pattern)
  {
    std::unordered_map<uint64_t, uint32_t> edge_of;
    edge_of.reserve(total_len);
    for (size_t k = 0; k < patterns.size(); ++k) {
      uint32_t node = 0;
      for (const char ch : patterns[k]) {
        const uint8_t b = static_cast<uint8_t>(ch);
        const auto next = static_cast<uint32_t>(trie_depth.size());
        const auto [it, inserted] = edge_of.try_emplace((uint64_t{node} << 8) | b, next);
        if (inserted) {
          if (trie_depth.size() >= kMaxStates) return too_large("more than 2^31 states");
          trie_depth.push_back(trie_depth[node] + 1);
          edges.push_back({node, b, next});
        }
        node = it->second;
      }
      if (node != 0) terminals.emplace_back(node, static_cast<uint32_t>(k));
    }
  }
  const size_t n = trie_depth.size();
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.byte < b.byte;
  });
  std::vector<uint32_t> trie_edge_begin(n + 1, 0);
  for (const Edge& e : edges) ++trie_edge_begin[e.parent + 1];
  for (size_t v = 0; v < n; ++v) trie_edge_begin[v + 1] += trie_edge_begin[v];

  // Renumber breadth-first: depth never decreases with the number, so a failure link always
  // points to a lower number and the dense states are the shallowest ones.
  std::vector<uint32_t> order{0};
  order.reserve(n);
  for (size_t q = 0; q < order.size(); ++q) {
    const uint32_t v = order[q];
    for (uint32_t e = trie_edge_begin[v]; e < trie_edge_begin[v + 1]; ++e) {
      order.push_back(edges[e].child);
    }
  }
  std::vector<uint32_t> bfs_of(n);
  for (size_t q = 0; q < n; ++q) bfs_of[order[q]] = static_cast<uint32_t>(q);
  std::vector<uint32_t> depth(n), child_begin(n + 1, 0), child(edges.size());
  std::vector<uint8_t> child_byte(edges.size());
  for (size_t q = 0; q < n; ++q) {
    const uint32_t v = order[q];
    depth[q] = trie_depth[v];
    uint32_t out = child_begin[q];
    for (uint32_t e = trie_edge_begin[v]; e < trie_edge_begin[v + 1]; ++e, ++out) {
      child_byte[out] = edges[e].byte;
      child[out] = bfs_of[edges[e].child];
    }
    child_begin[q + 1] = out;
  }
  const auto goto_of = [&](uint32_t q, uint8_t b) -> uint32_t {
    for (uint32_t e = child_begin[q]; e < child_begin[q + 1]; ++e) {
      if (child_byte[e] == b) return child[e];
    }
    return kAbsent;
  };

  // Failure links: the longest proper suffix of a state that is also a state.
  std::vector<uint32_t> fail(n, 0);
  // Children of the start state keep link 0.
  for (uint32_t q = 1; q < n; ++q) {
    for (uint32_t e = child_begin[q]; e < child_begin[q + 1]; ++e) {
      uint32_t f = fail[q];
      uint32_t target = goto_of(f, child_byte[e]);
      while (target == kAbsent && f != 0) {
        f = fail[f];
        target = goto_of(f, child_byte[e]);
      }
      fail[child[e]] = target == kAbsent ? 0 : target;
    }
  }

  // Patterns ending exactly at each state, ascending (duplicates share a state); the nearest
  // suffix state that ends patterns; the longest pattern ending at each state.
  std::vector<uint32_t> own_count(n, 0);
  for (const auto& [node, k] : terminals) ++own_count[bfs_of[node]];
  std::vector<uint32_t> next_out(n, kAbsent), longest(n, kAbsent), longest_len(n, 0);
  std::vector<uint32_t> first_own(n, kAbsent);
  for (const auto& [node, k] : terminals) {
    uint32_t& first = first_own[bfs_of[node]];
    first = std::min(first, k);
  }
  for (uint32_t q = 1; q < n; ++q) {
    const uint32_t f = fail[q];
    next_out[q] = own_count[f] > 0 ? f : next_out[f];
    if (own_count[q] > 0) {
      longest[q] = first_own[q];
      longest_len[q] = depth[q];
    } else if (next_out[q] != kAbsent) {
      longest[q] = longest[next_out[q]];
      longest_len[q] = longest_len[next_out[q]];
    }
  }

  // Byte classes: one per byte that occurs in a pattern, one for all the others.
  std::array<bool, 256> used{};
  for (const Edge& e : edges) used[e.byte] = true;
  uint32_t classes = 0;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) ac->byte_class_[b] = static_cast<uint8_t>(classes++);
  }
  if (classes < 256) {
    for (int b = 0; b < 256; ++b) {
      if (!used[b]) ac->byte_class_[b] = static_cast<uint8_t>(classes);
    }
    ++classes;
  }
  const uint32_t stride = classes + 1;
  ac->class_count_ = classes;

  size_t dense = std::min(n, std::max<size_t>(1, kDenseTableMaxEntries / stride));
  if (options.max_dense_states != 0) dense = std::min(dense, options.max_dense_states);

  // Final numbering: dense states without a match, dense states with one, then sparse states.
  std::vector<uint32_t> final_of(n);
  uint32_t next_number = 0;
  for (uint32_t q = 0; q < dense; ++q) {
    if (longest[q] == kAbsent) final_of[q] = next_number++;
  }
  const uint32_t non_matching = next_number;
  for (uint32_t q = 0; q < dense; ++q) {
    if (longest[q] != kAbsent) final_of[q] = next_number++;
  }
  for (size_t q = dense; q < n; ++q) final_of[q] = static_cast<uint32_t>(q);
  const uint32_t dense_end = static_cast<uint32_t>(dense) * stride;
  const auto handle_of = [&](uint32_t q) -> uint32_t {
    return q < dense ? final_of[q] * stride : dense_end + (q - static_cast<uint32_t>(dense));
  };
  ac->dense_count_ = static_cast<uint32_t>(dense);
  ac->dense_end_ = dense_end;
  ac->match_threshold_ = non_matching * stride;

  // Dense rows: a state's row is its failure state's row (already complete, as that state is
  // shallower) with its own edges written over it.
  ac->table_.assign(dense_end, 0);
  uint32_t* table = ac->table_.data();
  for (uint32_t q = 0; q < dense; ++q) {
    uint32_t* row = table + handle_of(q);
    if (q != 0) std::copy_n(table + handle_of(fail[q]), classes, row);
    for (uint32_t e = child_begin[q]; e < child_begin[q + 1]; ++e) {
      row[ac->byte_class_[child_byte[e]]] = handle_of(child[e]);
    }
    row[classes] = final_of[q];
  }

  ac->depth_.resize(n);
  ac->longest_pattern_.resize(n);
  ac->longest_len_.resize(n);
  ac->next_output_.resize(n);
  ac->own_begin_.assign(n + 1, 0);
  for (uint32_t q = 0; q < n; ++q) {
    const uint32_t s = final_of[q];
    ac->depth_[s] = depth[q];
    ac->longest_pattern_[s] = longest[q];
    ac->longest_len_[s] = longest_len[q];
    ac->next_output_[s] = next_out[q] == kAbsent ? kAbsent : final_of[next_out[q]];
    ac->own_begin_[s + 1] = own_count[q];
  }
  for (size_t s = 0; s < n; ++s) ac->own_begin_[s + 1] += ac->own_begin_[s];
  ac->own_patterns_.resize(terminals.size());
  {
    std::vector<uint32_t> fill(ac->own_begin_.begin(), ac->own_begin_.end() - 1);
    for (const auto& [node, k] : terminals) ac->own_patterns_[fill[final_of[bfs_of[node]]]++] = k;
  }

  const size_t sparse = n - dense;
  ac->sparse_fail_.resize(sparse);
  ac->sparse_edge_begin_.assign(sparse + 1, 0);
  ac->sparse_edge_byte_.reserve(edges.size() - (child_begin[dense] - child_begin[0]));
  ac->sparse_edge_target_.reserve(ac->sparse_edge_byte_.capacity());
  for (size_t q = dense; q < n; ++q) {
    const size_t k = q - dense;
    ac->sparse_fail_[k] = handle_of(fail[q]);
    ac->sparse_edge_begin_[k + 1] = ac->sparse_edge_begin_[k] + child_begin[q + 1] - child_begin[q];
    for (uint32_t e = child_begin[q]; e < child_begin[q + 1]; ++e) {
      ac->sparse_edge_byte_.push_back(child_byte[e]);
      ac->sparse_edge_target_.push_back(handle_of(child[e]));
    }
  }

  // Prefilter over the bytes that begin a pattern.
  std::vector<uint8_t> first_bytes;
  for (uint32_t e = child_begin[0]; e < child_begin[1]; ++e) first_bytes.push_back(child_byte[e]);
  ac->never_matches_ = first_bytes.empty();
  for (const uint8_t b : first_bytes) ac->is_first_byte_[b] = 1;
  if (first_bytes.empty() || first_bytes.size() > kMaxPrefilterBytes) {
    ac->prefilter_ = AhoCorasick::Prefilter::kNone;
  } else if (options.allow_simd && avx2_bundle()) {
    // Pairs: bucket k holds the first bytes of rank k (mod 8) and every byte that follows one of
    // them in a pattern; a one-byte pattern lets any byte follow.
    ac->prefilter_ = AhoCorasick::Prefilter::kPairAvx2;
    auto& t = ac->pair_tables_;
    std::array<uint8_t, 256> bucket_bit{};
    for (size_t r = 0; r < first_bytes.size(); ++r) {
      const uint8_t b = first_bytes[r];
      bucket_bit[b] = static_cast<uint8_t>(1u << (r % kPairBuckets));
      t[0][b & 0x0F] |= bucket_bit[b];
      t[1][b >> 4] |= bucket_bit[b];
    }
    for (uint32_t e = child_begin[0]; e < child_begin[1]; ++e) {
      const uint8_t bit = bucket_bit[child_byte[e]];
      const uint32_t q = child[e];
      if (own_count[q] > 0) {
        for (int k = 0; k < 16; ++k) {
          t[2][k] |= bit;
          t[3][k] |= bit;
        }
      }
      for (uint32_t f = child_begin[q]; f < child_begin[q + 1]; ++f) {
        t[2][child_byte[f] & 0x0F] |= bit;
        t[3][child_byte[f] >> 4] |= bit;
      }
    }
  } else if (first_bytes.size() == 1) {
    ac->prefilter_ = AhoCorasick::Prefilter::kOneByte;
    ac->first_byte_ = first_bytes[0];
  } else {
    ac->prefilter_ = AhoCorasick::Prefilter::kByteSetScalar;
  }
  return std::shared_ptr<const AhoCorasick>(std::move(ac));
}

size_t AhoCorasick::skip_to_candidate(const uint8_t* text, size_t i, size_t size) const {
  switch (prefilter_) {
    case Prefilter::kOneByte: {
      const void* hit = std::memchr(text + i, first_byte_, size - i);
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - text) : size;
    }
    case Prefilter::kPairAvx2:
      return skip_pair_avx2(text, i, size, pair_tables_.data(), is_first_byte_.data());
    default:
      while (i < size && !is_first_byte_[text[i]]) ++i;
      return i;
  }
}

inline uint32_t AhoCorasick::step(uint32_t handle, uint8_t byte) const {
  while (handle >= dense_end_) {
    const uint32_t k = handle - dense_end_;
    for (uint32_t e = sparse_edge_begin_[k]; e < sparse_edge_begin_[k + 1]; ++e) {
      if (sparse_edge_byte_[e] == byte) return sparse_edge_target_[e];
    }
    handle = sparse_fail_[k];
  }
  return table_[handle + byte_class_[byte]];
}

inline uint32_t AhoCorasick::state_of(uint32_t handle) const {
  return handle < dense_end_ ? table_[handle + class_count_] : handle - dense_end_ + dense_count_;
}

void AhoCorasick::scan_dense(const uint8_t* text, size_t size, ScanCursor& c) const {
  const uint32_t* table = table_.data();
  const uint8_t* cls = byte_class_.data();
  // 64-bit handles in the loops spare the zero-extension on the table-lookup dependency chain.
  const size_t threshold = match_threshold_;
  size_t i = c.i;
  size_t s = c.s;
  while (c.prefilter_on && i < size) {
    if (s == 0) {
      const size_t j = skip_to_candidate(text, i, size);
      c.skipped += j - i;
      if (++c.skips >= kSkipProbation && c.skipped < c.skips * kMinAverageSkip) {
        c.prefilter_on = false;
      }
      i = j;
      if (i == size) break;
    }
    // Step until the scan falls back to the start state (skip again) or needs a closer look;
    // 1 <= s < threshold in one unsigned comparison (the start state is below the threshold).
    do {
      s = table[s + cls[text[i++]]];
    } while (s - 1 < threshold - 1 && i < size);
    if (s >= threshold) break;
  }
  if (s < threshold) {
    while (i < size) {
      s = table[s + cls[text[i++]]];
      if (s >= threshold) break;
    }
  }
  c.i = i;
  c.s = static_cast<uint32_t>(s);
}

inline bool AhoCorasick::advance_to_output(const uint8_t* text, size_t size, ScanCursor& c) const {
  for (;;) {
    if (c.s < match_threshold_) {
      scan_dense(text, size, c);
      if (c.s < match_threshold_) return false;
    }
    if (longest_pattern_[state_of(c.s)] != kAbsent) return true;
    if (c.i == size) return false;
    c.s = step(c.s, text[c.i++]);
  }
}

std::optional<AcMatch> AhoCorasick::find_leftmost_longest(std::string_view haystack,
                                                          size_t from) const {
  const size_t size = haystack.size();
  if (never_matches_ || from >= size) return std::nullopt;
  const auto* text = reinterpret_cast<const uint8_t*>(haystack.data());
  ScanCursor c{from, 0, prefilter_ != Prefilter::kNone, 0, 0};
  if (!advance_to_output(text, size, c)) return std::nullopt;

  // The first match to end starts leftmost among those ended so far. A later match can start at
  // or before it only while the state (the longest pattern prefix ending here) reaches back that
  // far, so scan on until it no longer does.
  uint32_t state = state_of(c.s);
  AcMatch best{longest_pattern_[state], c.i - longest_len_[state], c.i};
  while (c.i < size) {
    c.s = step(c.s, text[c.i++]);
    state = state_of(c.s);
    if (c.i - depth_[state] > best.start) break;
    // Ending later and starting no later means starting earlier or being longer.
    if (longest_pattern_[state] != kAbsent && c.i - longest_len_[state] <= best.start) {
      best = AcMatch{longest_pattern_[state], c.i - longest_len_[state], c.i};
    }
  }
  return best;
}

void AhoCorasick::overlapping_search(std::string_view haystack,
                                     bool (*report)(void*, const AcMatch&), void* ctx) const {
  const size_t size = haystack.size();
  if (never_matches_ || size == 0) return;
  const auto* text = reinterpret_cast<const uint8_t*>(haystack.data());
  ScanCursor c{0, 0, prefilter_ != Prefilter::kNone, 0, 0};
  while (advance_to_output(text, size, c)) {
    for (uint32_t s = state_of(c.s); s != kAbsent; s = next_output_[s]) {
      for (uint32_t k = own_begin_[s]; k < own_begin_[s + 1]; ++k) {
        if (!report(ctx, AcMatch{own_patterns_[k], c.i - depth_[s], c.i})) return;
      }
    }
    if (c.i == size) return;
    c.s = step(c.s, text[c.i++]);
  }
}

}  // namespace vornalith
