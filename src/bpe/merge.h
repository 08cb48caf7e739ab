// The merge engine: byte-pair merging over the ids of one piece, lowest priority first and leftmost
// on ties, plus PairRanks, the array form of the merge map. Byte-level models rank a merge by the
// id it gives; SentencePiece models carry an explicit rank beside the merged id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/hash.h"

namespace vornalith {

inline constexpr uint32_t kNoMerge = 0xFFFFFFFF;

inline uint64_t pair_key(uint32_t left, uint32_t right) { return (uint64_t(left) << 32) | right; }

// (left id, right id) -> merged id; the merged id is also the priority.
using MergeMap = boost::unordered_flat_map<uint64_t, uint32_t>;

struct PairRanks {
  static constexpr uint32_t kDenseShift = 11;                   // dense ids are below 2048
  static constexpr size_t kDenseLength = size_t(1) << 22;       // 2048 x 2048 pairs, 16 MiB
  static constexpr uint32_t kMaxId = 0x1FFFFF;                  // ids fit 21 bits in a sparse slot
  static constexpr uint64_t kEmptySlot = ~uint64_t(0);
  static constexpr int kProbeLimit = 65;                        // home slot and 64 after it

  std::unique_ptr<int32_t[]> dense;
  std::vector<uint64_t> sparse;
  uint64_t sparse_mask = 0;
  uint32_t dense_shift = kDenseShift;
  uint32_t sparse_shift = 0;

  // Starts loading the place where lookup(left, right) will look first.
  void prefetch(uint32_t left, uint32_t right) const {
    if (((left | right) >> dense_shift) == 0) {
      __builtin_prefetch(&dense[(size_t(left) << dense_shift) | right]);
    } else {
      const uint64_t key = (uint64_t(left) << 21) | right;
      __builtin_prefetch(&sparse[(key * kFibonacciMultiplier) >> sparse_shift]);
    }
  }

  uint32_t lookup(uint32_t left, uint32_t right) const {
    if (((left | right) >> dense_shift) == 0) {
      return uint32_t(dense[(size_t(left) << dense_shift) | right]);  // -1 becomes kNoMerge
    }
    const uint64_t key = (uint64_t(left) << 21) | right;
    uint64_t idx = (key * kFibonacciMultiplier) >> sparse_shift;
    for (;;) {
      const uint64_t slot = sparse[idx];
      if ((slot >> 21) == key) return uint32_t(slot & kMaxId);
      if (slot == kEmptySlot) return kNoMerge;
      idx = (idx + 1) & sparse_mask;
    }
  }
};

// Null when the vocabulary or an id is too large, or when a merge cannot be placed.
std::shared_ptr<const PairRanks> build_pair_ranks(const MergeMap& merges, size_t vocab_size);

inline uint32_t lookup_pair(const MergeMap& merges, uint32_t left, uint32_t right) {
  if (merges.empty()) return kNoMerge;
  auto it = merges.find(pair_key(left, right));
  return it == merges.end() ? kNoMerge : it->second;
}

struct MergeScratch {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint64_t> heap;
};

// Merges the bytes of a piece of at most 16 bytes into out[0..count) and returns count. Bytes go
// through `byte_remapping` when given. With `ranks` the merge map is not consulted.
size_t merge_short_piece(const uint32_t* byte_remapping, const PairRanks* ranks,
                         const MergeMap& merges, const uint8_t* bytes, size_t len,
                         uint32_t out[16]);

// Merges `ids` in place.
void merge_piece(const MergeMap& merges, std::vector<uint32_t>& ids, MergeScratch& scratch);
void merge_piece(const PairRanks& ranks, std::vector<uint32_t>& ids, MergeScratch& scratch);

// A SentencePiece merge: the id the pair gives and its rank (its place in the merge list).
struct SpMerge {
  uint32_t merged;
  uint32_t rank;  // 0xFFFFFFFF counts as no merge
};
// pair_key(left, right) -> merge.
using SpMergeMap = boost::unordered_flat_map<uint64_t, SpMerge>;

// Merges `ids` in place by rank, lowest first, leftmost on ties. Long lists use working arrays of
// the call's own.
void merge_piece(const SpMergeMap& merges, std::vector<uint32_t>& ids);

}  // namespace vornalith
