/*
 * Implements the tie order's keys and the indexed max-heap behind the merge queue. Each queued
 * pair has an item number: item_of_ maps the pair to it, position_ maps the item to its heap slot,
 * and place() keeps position_ current whenever an entry moves, so push and add can find a pair's
 * slot and repair the heap from there. Popped items go to free_items_ for reuse, so position_
 * grows only to the largest number of pairs queued at once.
 */
#include "bpe_train/merge_queue.h"

#include <algorithm>
#include <string_view>

#include "util/error.h"

namespace vornalith {

TieOrder::TieOrder(TieBreaking rule, const std::vector<std::string>& vocab, uint32_t special_count)
    : rule_(rule), vocab_(vocab), special_count_(special_count), byte_rank_(byte_level_order()) {}

// With 2 special tokens, id 257 ranks 1, the byte of byte-level rank 0 ranks 2, and a merged id
// such as 300 keeps 300.
uint64_t TieOrder::rank_of(TokenId id) const {
  if (id < 256) return uint64_t(special_count_) + byte_rank_[id];
  if (id < 256 + uint64_t(special_count_)) return id - 256;
  return id;
}

uint64_t TieOrder::key(PairKey pair) const {
  if (rule_ != TieBreaking::HuggingFace) return pair;
  // Ranks stay below 2^32: special tokens and merged tokens are ids, bytes at most count + 255,
  // and the vocabulary holds fewer than 2^32 entries.
  return (rank_of(pair_left(pair)) << 32) | rank_of(pair_right(pair));
}

bool TieOrder::bytes_before(PairKey a, PairKey b) const {
  const auto bytes = [&](TokenId id) -> std::string_view { return vocab_[id]; };
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
  if (const int c = bytes(pair_left(a)).compare(bytes(pair_left(b))); c != 0) return c < 0;
  if (const int c = bytes(pair_right(a)).compare(bytes(pair_right(b))); c != 0) return c < 0;
  // Equal bytes fall back to the packed raw key, so two distinct pairs never compare equal.
  return a < b;
}

PairKey pick_tied_pair(const std::vector<PairKey>& tied, const TieOrder& order) {
  VORNALITH_CHECK(!tied.empty(), "a tied list holds at least the popped pair");
  PairKey best = tied.front();
  for (PairKey p : tied) {
    if (order.before(p, best)) best = p;
  }
  return best;
}

void MergeQueue::sift_up(size_t at) {
  const Entry e = heap_[at];
  while (at > 0) {
    const size_t parent = (at - 1) / 2;
    if (!higher(e, heap_[parent])) break;
    place(at, heap_[parent]);
    at = parent;
  }
  place(at, e);
}

void MergeQueue::sift_down(size_t at) {
  const Entry e = heap_[at];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && higher(heap_[child + 1], heap_[child])) ++child;
    if (!higher(heap_[child], e)) break;
    place(at, heap_[child]);
    at = child;
  }
  place(at, e);
}

void MergeQueue::push(PairKey pair, int64_t count) {
  if (auto found = item_of_.find(pair); found != item_of_.end()) {
    const size_t at = position_[found->second];
    // A rising count can only move toward the root and a falling or equal one only toward the
    // leaves, so one sift repairs the heap.
    const bool up = count > heap_[at].count;
    heap_[at].count = count;
    up ? sift_up(at) : sift_down(at);
    return;
  }
  VORNALITH_CHECK(heap_.size() < UINT32_MAX, "the merge queue holds fewer than 2^32 pairs");
  uint32_t item;
  if (!free_items_.empty()) {
    item = free_items_.back();
    free_items_.pop_back();
  } else {
    // With no free item, a new one extends position_; its slot is filled in below.
    item = uint32_t(position_.size());
    position_.push_back(0);
  }
  item_of_.emplace(pair, item);
  heap_.push_back({count, order_.key(pair), pair, item});
  position_[item] = uint32_t(heap_.size() - 1);
  sift_up(heap_.size() - 1);
}

bool MergeQueue::add(PairKey pair, int64_t delta) {
  const auto found = item_of_.find(pair);
  if (found == item_of_.end()) return false;
  const size_t at = position_[found->second];
  heap_[at].count += delta;
  delta > 0 ? sift_up(at) : sift_down(at);
  return true;
}

bool MergeQueue::pop(PairKey& pair, int64_t& count) {
  if (heap_.empty()) return false;
  pair = heap_[0].pair;
  count = heap_[0].count;
  // The item is freed before the last entry moves into the root, and place() then rewrites
  // position_ for that moved entry.
  item_of_.erase(pair);
  free_items_.push_back(heap_[0].item);
  const Entry last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) {
    place(0, last);
    sift_down(0);
  }
  return true;
}

std::optional<int64_t> MergeQueue::peek() const {
  if (heap_.empty()) return std::nullopt;
  return heap_[0].count;
}

}  // namespace vornalith
