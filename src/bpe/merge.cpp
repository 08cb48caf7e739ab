#include "bpe/merge.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <type_traits>

#include "util/error.h"

namespace vornalith {

std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, size_t vocab_size) {
  if (vocab_size > size_t(PairRanks::kMaxId) + 1) return nullptr;
  for (const auto& [key, merged] : merges) {
    const uint32_t left = uint32_t(key >> 32), right = uint32_t(key);
    if (left > PairRanks::kMaxId || right > PairRanks::kMaxId || merged > PairRanks::kMaxId) {
      return nullptr;
    }
  }
  auto ranks = std::make_shared<PairRanks>();
  ranks->dense.reset(new int32_t[PairRanks::kDenseLength]);
  std::fill_n(ranks->dense.get(), PairRanks::kDenseLength, -1);

  // At most half full, so every probe ends at an empty slot.
  const uint64_t want = 2 * std::max<uint64_t>(1, merges.size());
  const uint64_t sparse_len = std::max<uint64_t>(64, std::bit_ceil(want));
  ranks->sparse.assign(sparse_len, PairRanks::kEmptySlot);
  ranks->sparse_mask = sparse_len - 1;
  ranks->sparse_shift = 64 - uint32_t(std::countr_zero(sparse_len));

  for (const auto& [pair, merged] : merges) {
    const uint32_t left = uint32_t(pair >> 32), right = uint32_t(pair);
    if ((left | right) <= 2047) {
      ranks->dense[(size_t(left) << PairRanks::kDenseShift) | right] = int32_t(merged);
    }
    const uint64_t key = (uint64_t(left) << 21) | right;
    uint64_t idx = (key * kFibonacciMultiplier) >> ranks->sparse_shift;
    bool placed = false;
    for (int probe = 0; probe < PairRanks::kProbeLimit; ++probe) {
      if (ranks->sparse[idx] == PairRanks::kEmptySlot) {
        ranks->sparse[idx] = (key << 21) | merged;
        placed = true;
        break;
      }
      idx = (idx + 1) & ranks->sparse_mask;
    }
    if (!placed) return nullptr;
  }
  return ranks;
}

namespace {

// A lookup answers a pair with its priority: the merged id itself (byte-level models, 32 bits) or
// rank << 32 | merged id (SentencePiece, 64 bits). All ones is "no merge" in both; the merged id
// is always the low 32 bits, and the rank that orders the heap the high part.
template <class Prio>
constexpr Prio kNoPrio = ~Prio(0);
template <class Prio>
uint32_t rank_of(Prio p) {
  if constexpr (sizeof(Prio) == 8) {
    return uint32_t(p >> 32);
  } else {
    return p;
  }
}

// The quadratic merge over a fixed array with 8-bit links. A linear scan for the minimum beats
// a heap for pieces this short, and nothing is allocated. `n` is at most kCap.
template <size_t kCap, class Lookup>
size_t merge_on_stack(uint32_t* ids, size_t n, const Lookup& lookup) {
  using Prio = std::invoke_result_t<const Lookup&, uint32_t, uint32_t>;
  constexpr Prio kNone = kNoPrio<Prio>;
  VORNALITH_CHECK(n <= kCap, "piece fits the stack arrays");
  Prio prio[kCap];
  uint8_t next[kCap];
  uint8_t prev[kCap];
  for (size_t i = 0; i < kCap; ++i) {  // the whole arrays: a fixed trip count vectorises
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1);  // 255 for position 0: no predecessor
    prio[i] = kNone;
  }
  for (size_t i = 0; i + 1 < n; ++i) prio[i] = lookup(ids[i], ids[i + 1]);

  for (;;) {
    Prio best = kNone;
    size_t at = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (prio[i] < best) {
        best = prio[i];
        at = i;
      }
    }
    if (best == kNone) break;
    ids[at] = uint32_t(best);
    const size_t absorbed = next[at];
    next[at] = next[absorbed];
    prio[absorbed] = kNone;
    if (next[at] < n) {
      prev[next[at]] = uint8_t(at);
      prio[at] = lookup(ids[at], ids[next[at]]);
    } else {
      prio[at] = kNone;
    }
    const size_t p = prev[at];
    if (p < n) prio[p] = lookup(ids[p], ids[at]);
  }

  size_t count = 0;
  for (size_t i = 0; i < n; i = next[i]) ids[count++] = ids[i];
  return count;
}

// The n log n merge for long pieces: a min-heap of (rank << 32 | position) entries over linked
// positions; entries made stale by an earlier merge are recognised and skipped.
template <class Lookup>
void merge_with_heap(std::vector<uint32_t>& ids, MergeScratch& s, const Lookup& lookup) {
  using Prio = std::invoke_result_t<const Lookup&, uint32_t, uint32_t>;
  constexpr uint32_t kNone = 0xFFFFFFFF;
  VORNALITH_CHECK(ids.size() < kNone, "piece positions fit 32 bits");
  const uint32_t n = uint32_t(ids.size());
  s.next.resize(n);
  s.prev.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    s.next[i] = i + 1 < n ? i + 1 : kNone;
    s.prev[i] = i == 0 ? kNone : i - 1;
  }
  s.heap.clear();
  for (uint32_t k = 0; k + 1 < n; ++k) {
    const Prio m = lookup(ids[k], ids[k + 1]);
    if (m != kNoPrio<Prio>) s.heap.push_back((uint64_t(rank_of(m)) << 32) | k);
  }
  const auto greater = std::greater<uint64_t>();
  std::make_heap(s.heap.begin(), s.heap.end(), greater);
  auto push = [&](uint32_t position, Prio m) {
    s.heap.push_back((uint64_t(rank_of(m)) << 32) | position);
    std::push_heap(s.heap.begin(), s.heap.end(), greater);
  };

  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), greater);
    const uint64_t entry = s.heap.back();
    s.heap.pop_back();
    const uint32_t rank = uint32_t(entry >> 32);
    const uint32_t k = uint32_t(entry);
    VORNALITH_CHECK(k < n, "merge position in range");
    const uint32_t d = s.next[k];
    if (d == kNone) continue;
    const Prio current = lookup(ids[k], ids[d]);
    if (current == kNoPrio<Prio> || rank_of(current) != rank) continue;
    ids[k] = uint32_t(current);
    s.next[k] = s.next[d];
    if (s.next[k] != kNone) s.prev[s.next[k]] = k;
    s.next[d] = kNone;
    if (s.prev[k] != kNone) {
      const Prio m = lookup(ids[s.prev[k]], ids[k]);
      if (m != kNoPrio<Prio>) push(s.prev[k], m);
    }
    if (s.next[k] != kNone) {
      const Prio m = lookup(ids[k], ids[s.next[k]]);
      if (m != kNoPrio<Prio>) push(k, m);
    }
  }

  size_t count = 0;
  for (uint32_t i = 0; i != kNone; i = s.next[i]) ids[count++] = ids[i];
  ids.resize(count);
}

template <class Lookup>
void merge_piece_with(std::vector<uint32_t>& ids, MergeScratch& scratch, const Lookup& lookup) {
  if (ids.size() < 2) return;
  if (ids.size() <= 32) {
    ids.resize(merge_on_stack<32>(ids.data(), ids.size(), lookup));
    return;
  }
  merge_with_heap(ids, scratch, lookup);
}

// The first lookups of a merge, one per adjacent pair, are independent of each other: starting
// all their loads at once lets the misses in the large rank tables overlap instead of queueing
// one behind the other (on a stream of new text, these misses were most of the merge time).
void prefetch_pairs(const PairRanks& ranks, const uint32_t* ids, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i) ranks.prefetch(ids[i], ids[i + 1]);
}

}  // namespace

size_t merge_short_piece(const uint32_t* byte_remapping, const PairRanks* ranks,
                         const MergeMap& merges, const uint8_t* bytes, size_t len,
                         uint32_t out[16]) {
  if (len > 16) internal_failure("range end index " + std::to_string(len) +
                                 " out of range for slice of length 16");
  for (size_t i = 0; i < len; ++i) out[i] = byte_remapping ? byte_remapping[bytes[i]] : bytes[i];
  if (len < 2) return len;
  if (ranks) {
    prefetch_pairs(*ranks, out, len);
    return merge_on_stack<16>(out, len, [ranks](uint32_t l, uint32_t r) {
      return ranks->lookup(l, r);
    });
  }
  return merge_on_stack<16>(out, len, [&merges](uint32_t l, uint32_t r) {
    return lookup_pair(merges, l, r);
  });
}

void merge_piece(const MergeMap& merges, std::vector<uint32_t>& ids, MergeScratch& scratch) {
  merge_piece_with(ids, scratch, [&merges](uint32_t l, uint32_t r) {
    return lookup_pair(merges, l, r);
  });
}

void merge_piece(const PairRanks& ranks, std::vector<uint32_t>& ids, MergeScratch& scratch) {
  prefetch_pairs(ranks, ids.data(), ids.size());
  merge_piece_with(ids, scratch, [&ranks](uint32_t l, uint32_t r) { return ranks.lookup(l, r); });
}

void merge_piece(const SpMergeMap& merges, std::vector<uint32_t>& ids) {
  if (ids.size() < 2 || merges.empty()) return;
  auto lookup = [&merges](uint32_t l, uint32_t r) -> uint64_t {
    auto it = merges.find(pair_key(l, r));
    if (it == merges.end() || it->second.rank == kNoMerge) return kNoPrio<uint64_t>;
    return (uint64_t(it->second.rank) << 32) | it->second.merged;
  };
  if (ids.size() <= 32) {
    ids.resize(merge_on_stack<32>(ids.data(), ids.size(), lookup));
    return;
  }
  MergeScratch scratch;  // the call's own: long words are rare, and nothing stays held after it
  merge_with_heap(ids, scratch, lookup);
}

}  // namespace vornalith
