#include "bpe_train/merge.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "util/error.h"
#include "util/pool.h"

namespace vornalith {

void add_pair_delta(TaskRecord& record, PairKey pair, int64_t d, uint32_t w) {
  if (d > 0) {
    // A task rewrites its words in increasing order, so each list stays sorted and distinct.
    std::vector<uint32_t>& words = record.gained[pair];
    if (words.empty() || words.back() != w) words.push_back(w);
  }
  record.deltas[pair] += d;
}

void rewrite_word(const MergeRewrite& ctx, TaskRecord& record, uint32_t w) {
  TrainWord& word = ctx.words.words[w];
  TokenId* ids = ctx.words.ids.data() + word.begin;
  const size_t len = word.length;
  const int64_t c = word.count;
  const TokenId l = ctx.left, r = ctx.right, n = ctx.merged;
  // Compacts in place: ids[0, out) is the rewritten prefix, ids[i, len) what is still to read.
  size_t out = 0, i = 0;
  while (i < len) {
    if (i + 1 < len && ids[i] == l && ids[i + 1] == r) {
      if (out > 0) {
        const TokenId p = ids[out - 1];  // may be n, from an occurrence merged just before
        add_pair_delta(record, make_pair_key(p, l), -c, w);
        add_pair_delta(record, make_pair_key(p, n), c, w);
      }
      if (i + 2 < len) {
        const TokenId x = ids[i + 2];
        add_pair_delta(record, make_pair_key(r, x), -c, w);
        add_pair_delta(record, make_pair_key(n, x), c, w);
      }
      ids[out++] = n;
      i += 2;
    } else {
      ids[out++] = ids[i++];
    }
  }
  word.length = uint32_t(out);
}

namespace {

// How many words ahead the rewrite asks for a word's record, and for its ids: far enough for a
// memory fetch to complete, near enough that the fetched lines are still cached.
constexpr size_t kRecordLookahead = 16;
constexpr size_t kIdsLookahead = 8;

}  // namespace

void apply_merge_chunk(const MergeRewrite& ctx, TaskRecord& record,
                       std::span<const uint32_t> run) {
  // The words of a pair lie anywhere in memory, and rewriting one takes far less than fetching
  // it: ask for each word's record well ahead, and for its ids once the record has arrived.
  const TrainWord* words = ctx.words.words.data();
  const TokenId* ids = ctx.words.ids.data();
  const size_t n = run.size();
  for (size_t k = 0; k < n; ++k) {
    if (k + kRecordLookahead < n) __builtin_prefetch(words + run[k + kRecordLookahead]);
    if (k + kIdsLookahead < n) __builtin_prefetch(ids + words[run[k + kIdsLookahead]].begin, 1);
    rewrite_word(ctx, record, run[k]);
  }
}

std::vector<std::span<const uint32_t>> merge_runs(std::span<const uint32_t> words,
                                                  size_t threads) {
  std::vector<std::span<const uint32_t>> runs;
  if (threads == 0 || words.size() <= 2 * threads) return runs;
  const size_t chunk = (words.size() + threads - 1) / threads;
  for (size_t at = 0; at < words.size(); at += chunk) {
    runs.push_back(words.subspan(at, std::min(chunk, words.size() - at)));
  }
  return runs;
}

namespace {

// Rewriting this many words takes longer than waking a pool thread to help.
constexpr size_t kWordsPerHelper = 2048;

// Adds the sorted, distinct `gained` to the sorted, distinct `set`.
void add_words(std::vector<uint32_t>& set, std::vector<uint32_t>&& gained) {
  if (set.empty()) {
    set = std::move(gained);
    return;
  }
  std::vector<uint32_t> both;
  both.reserve(set.size() + gained.size());
  std::set_union(set.begin(), set.end(), gained.begin(), gained.end(), std::back_inserter(both));
  set = std::move(both);
}

}  // namespace

PairCounts apply_merge(TrainWords& words, PairWords& pair_words, TokenId left, TokenId right,
                       TokenId merged, size_t threads) {
  const auto found = pair_words.find(make_pair_key(left, right));
  VORNALITH_CHECK(found != pair_words.end(), "every queued pair has a word set");
  // After this merge no word holds the pair, and a word that gains it later is recorded anew, so
  // the set is given back; the (empty) entry stays.
  const std::vector<uint32_t> listed = std::exchange(found->second, {});

  // Too few words to wake a pool thread, or too few to divide: the caller rewrites them all into
  // one record, which is already the merge's result.
  std::vector<std::span<const uint32_t>> runs;
  if (listed.size() >= kWordsPerHelper) runs = merge_runs(listed, threads);
  const MergeRewrite rewrite{words, left, right, merged};
  if (runs.empty()) {
    TaskRecord record;
    apply_merge_chunk(rewrite, record, listed);
    for (auto& [pair, gained] : record.gained) add_words(pair_words[pair], std::move(gained));
    return std::move(record.deltas);
  }

  // The caller takes part, pool threads are woken only in proportion to the words, and each
  // taker of runs keeps one record: job k of run_jobs_with_caller (each index in [0, helpers] is
  // run once) writes records[k] alone.
  const size_t helpers = listed.size() / kWordsPerHelper;
  std::vector<TaskRecord> records(helpers + 1);
  std::atomic<size_t> next_run{0};
  pool::run_jobs_with_caller(helpers + 1, helpers, [&](size_t job) {
    TaskRecord& record = records[job];
    for (size_t i; (i = next_run.fetch_add(1, std::memory_order_relaxed)) < runs.size();) {
      apply_merge_chunk(rewrite, record, runs[i]);
    }
  });

  // Everything into the first record. The runs of different tasks hold different words, so
  // merging two sorted, distinct lists of one pair keeps the list sorted and distinct.
  TaskRecord& all = records[0];
  for (size_t k = 1; k < records.size(); ++k) {
    for (const auto& [pair, d] : records[k].deltas) all.deltas[pair] += d;
    for (auto& [pair, gained] : records[k].gained) {
      std::vector<uint32_t>& list = all.gained[pair];
      if (list.empty()) {
        list = std::move(gained);
      } else {
        const size_t middle = list.size();
        list.insert(list.end(), gained.begin(), gained.end());
        std::inplace_merge(list.begin(), list.begin() + ptrdiff_t(middle), list.end());
      }
    }
  }
  for (auto& [pair, gained] : all.gained) add_words(pair_words[pair], std::move(gained));
  return std::move(all.deltas);
}

void apply_pair_deltas(const PairCounts& deltas, MergeQueue& queue) {
  for (const auto& [pair, d] : deltas) {
    if (!queue.add(pair, d)) queue.push(pair, d);
  }
}

}  // namespace vornalith
