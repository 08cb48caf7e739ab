// One merge of the training loop: every word that holds the pair (left, right) has its occurrences
// replaced, left to right without overlap, by the merged id, and the changes of pair counts are
// collected as deltas for the queue. Large word sets are rewritten on the thread pool, one run of
// words per thread; each task records into maps of its own, summed once the pool is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bpe_train/merge_queue.h"
#include "bpe_train/state.h"

namespace vornalith {

// The merge being made: the words and the pair (left, right) that becomes `merged`.
struct MergeRewrite {
  TrainWords& words;
  TokenId left;
  TokenId right;
  TokenId merged;
};

// What one task has recorded: its own maps, written without locks, and summed with the other
// tasks' once the pool is done. A few pairs (those with the merged token) take most updates:
// summed here first, each is added once per task instead of once per occurrence.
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
