// One merge of the training loop: every word that holds the pair (left, right) has its occurrences
// replaced, left to right without overlap, by the merged id, and the changes of pair counts are
// collected as deltas for the queue. Large word sets are rewritten on the thread pool, one run of
// words per thread; the tasks record into sharded maps, one lock per shard, never two at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bpe_train/merge_queue.h"
#include "bpe_train/state.h"

namespace vornalith {

// A concurrent map from pairs to values: a fixed number of hash tables, each behind its own lock;
// a pair's hash picks its table.
template <class Value>
class ShardedPairMap {
 public:
  // A power of two, comfortably above any pool's thread count, so that tasks rarely meet on a
  // lock.
  static constexpr size_t kShards = 64;
  using Table = boost::unordered_flat_map<PairKey, Value, PairKeyHash>;

  // Runs update(value) on the pair's value (made first when missing) under the shard's lock.
  template <class Update>
  void update(PairKey pair, Update&& update) {
    const size_t hash = PairKeyHash()(pair);
    Shard& s = shards_[shard_of(hash)];
    std::lock_guard<std::mutex> lock(s.lock);
    update(s.table[pair]);
  }

  // The tables in shard order, for draining once no task runs.
  Table& table(size_t shard) { return shards_[shard].table; }

 private:
  // The tables place keys by the hash's high bits and filter by its low byte; the shard takes
  // bits from the middle, so that the keys of one shard still spread over its whole table.
  static size_t shard_of(size_t hash) { return (hash >> 24) & (kShards - 1); }

  struct alignas(64) Shard {
    std::mutex lock;
    Table table;
  };
  std::array<Shard, kShards> shards_;
};

// Pair -> change of its count during one merge.
using PairDeltas = ShardedPairMap<int64_t>;
// Pair -> the words that gained an occurrence of it during one merge, sorted and distinct.
using NewPairWords = ShardedPairMap<std::vector<uint32_t>>;

// The merge being made: the words and the pair (left, right) that becomes `merged`.
struct MergeRewrite {
  TrainWords& words;
  TokenId left;
  TokenId right;
  TokenId merged;
};

// What the rewrite of one merge shares between its tasks on the pool.
struct MergeContext {
  MergeRewrite rewrite;
  PairDeltas& deltas;
  NewPairWords& new_pair_words;
};

// What one task has recorded and not yet added to the shared maps. A few pairs (those with the
// merged token) take most updates: summed here first, each reaches its shard once per task
// instead of once per occurrence, and tasks rarely wait on each other's locks.
struct TaskRecord {
  PairCounts deltas;
  PairWords gained;  // sorted and distinct, since a task takes its words in increasing order
};

// Adds d to the pair's delta and, when d > 0, records word w as holding the pair.
void add_pair_delta(TaskRecord& record, PairKey pair, int64_t d, uint32_t w);

// Replaces the occurrences of (left, right) in word w, left to right without overlap, and records
// the count changes of the neighbouring pairs. The merged pair itself gets a delta only for an
// occurrence destroyed without being merged (a run of three or more equal ids when left = right).
void rewrite_word(const MergeRewrite& ctx, TaskRecord& record, uint32_t w);

// Rewrites every word of one run into the record of the task that takes the run.
void apply_merge_chunk(const MergeRewrite& ctx, TaskRecord& record,
                       std::span<const uint32_t> run);

// Adds what a task recorded to the shared maps, one shard lock at a time.
void flush_task_record(MergeContext& ctx, TaskRecord& record);

// How the words of a merge are divided: none (rewritten on the calling thread) when there are at
// most 2 x threads of them, else consecutive runs of ceil(n / threads) words.
std::vector<std::span<const uint32_t>> merge_runs(std::span<const uint32_t> words, size_t threads);

// Rewrites every word listed for (left, right), on the pool when merge_runs divides them and they
// are enough to wake a pool thread, then adds the words that gained pairs to `pair_words`. Returns
// the count changes.
PairCounts apply_merge(TrainWords& words, PairWords& pair_words, TokenId left, TokenId right,
                       TokenId merged, size_t threads);

// Adds each delta to its pair's count in the queue; a pair not queued is pushed with the delta as
// its count, whatever its sign. The queue orders pairs by count and key alone, so the order in
// which the deltas arrive does not matter.
void apply_pair_deltas(const PairCounts& deltas, MergeQueue& queue);

}  // namespace vornalith
