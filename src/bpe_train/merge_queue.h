// The merge queue: pairs by count, highest first, with changeable counts, one entry per pair. An
// indexed binary heap: each pair's heap slot is known, so changing a count costs one repair.
//
// Pairs of equal count are ordered by the tie-breaking rule's key, which never changes once the
// pair's tokens exist. The top of the queue is therefore always the pair that the rule picks
// among all pairs of the top count, and the loop needs no popping and re-pushing of ties.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bpe_train/state.h"

namespace vornalith {

// The order of pairs of equal count under one rule.
//   huggingface: (k(left), k(right)) where k gives the id a byte-level trainer that lists the
//     special tokens first and the 256 byte characters by code point would use: a special token
//     its place in the list, a byte the number of special tokens plus its byte-level rank, a
//     merged token its own id. Every byte orders before every merged token.
//   raw_token_ids: (left, right).
//   assembled_bytes: the two tokens' bytes, left first, compared as unsigned bytes (a proper
//     prefix first); equal bytes fall back to the raw ids so the order is total.
class TieOrder {
 public:
  TieOrder(TieBreaking rule, const std::vector<std::string>& vocab, uint32_t special_count);

  // A number whose order is the rule's order (the raw pair for assembled_bytes, whose order the
  // bytes decide first).
  uint64_t key(PairKey pair) const;
  // Whether `a` comes before `b` (a and b have their keys from key()).
  bool before(PairKey a, uint64_t key_a, PairKey b, uint64_t key_b) const {
    if (rule_ != TieBreaking::AssembledBytes) return key_a < key_b;
    return bytes_before(a, b);
  }
  bool before(PairKey a, PairKey b) const { return before(a, key(a), b, key(b)); }

 private:
  bool bytes_before(PairKey a, PairKey b) const;
  uint64_t rank_of(TokenId id) const;

  TieBreaking rule_;
  const std::vector<std::string>& vocab_;
  uint32_t special_count_;
  std::array<uint32_t, 256> byte_rank_;
};

// Of pairs that share one count, the one the rule picks: the first with the smallest key.
PairKey pick_tied_pair(const std::vector<PairKey>& tied, const TieOrder& order);

class MergeQueue {
 public:
  explicit MergeQueue(const TieOrder& order) : order_(order) {}

  // Inserts the pair, or replaces its count when it is queued already.
  void push(PairKey pair, int64_t count);
  // Adds `delta` to a queued pair's count; false when the pair is not queued.
  bool add(PairKey pair, int64_t delta);
  // Removes the top pair; false when empty.
  bool pop(PairKey& pair, int64_t& count);
  std::optional<int64_t> peek() const;
  bool contains(PairKey pair) const { return item_of_.contains(pair); }
  size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }

 private:
  struct Entry {
    int64_t count;
    uint64_t key;  // the tie order's key
    PairKey pair;
    uint32_t item;  // the pair's index into position_
  };
  bool higher(const Entry& a, const Entry& b) const {
    if (a.count != b.count) return a.count > b.count;
    return order_.before(a.pair, a.key, b.pair, b.key);
  }
  void place(size_t at, const Entry& e) {
    heap_[at] = e;
    position_[e.item] = uint32_t(at);
  }
  void sift_up(size_t at);
  void sift_down(size_t at);

  const TieOrder& order_;
  std::vector<Entry> heap_;
  // Pair -> item, item -> heap position: moving an entry updates a plain array, and the hash map
  // is touched only when a pair is looked up, enters or leaves.
  boost::unordered_flat_map<PairKey, uint32_t, PairKeyHash> item_of_;
  std::vector<uint32_t> position_;
  std::vector<uint32_t> free_items_;
};

}  // namespace vornalith
