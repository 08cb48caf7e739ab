#include "bpe_train/merge.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "util/error.h"
#include "util/pool.h"

namespace vornalith {

void add_pair_delta(TaskRecord& record, PairKey pair, int64_t d, uint32_t w) {
  if (d > 0) record.gained[pair].push_back(w);
  record.deltas[pair] += d;
}

void rewrite_word(const MergeContext& ctx, TaskRecord& record, uint32_t w) {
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

void apply_merge_chunk(MergeContext& ctx, std::span<const uint32_t> run) {
  TaskRecord record;
  for (uint32_t w : run) rewrite_word(ctx, record, w);
  for (const auto& [pair, d] : record.deltas) {
    ctx.deltas.update(pair, [d = d](int64_t& total) { total += d; });
  }
  for (auto& [pair, words] : record.gained) {
    ctx.new_pair_words.update(pair, [&words = words](std::vector<uint32_t>& list) {
      list.insert(list.end(), words.begin(), words.end());
    });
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
constexpr size_t kWordsPerHelper = 1024;

// Adds the sorted, distinct `gained` to the sorted, distinct `set`.
void add_words(std::vector<uint32_t>& set, std::vector<uint32_t>&& gained) {
  std::sort(gained.begin(), gained.end());
  gained.erase(std::unique(gained.begin(), gained.end()), gained.end());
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

std::unique_ptr<PairDeltas> apply_merge(TrainWords& words, PairWords& pair_words, TokenId left,
                                        TokenId right, TokenId merged, size_t threads) {
  auto deltas = std::make_unique<PairDeltas>();
  auto new_pair_words = std::make_unique<NewPairWords>();
  const auto found = pair_words.find(make_pair_key(left, right));
  VORNALITH_CHECK(found != pair_words.end(), "every queued pair has a word set");
  // After this merge no word holds the pair, and a word that gains it later is recorded anew, so
  // the set is given back; the (empty) entry stays.
  const std::vector<uint32_t> listed = std::exchange(found->second, {});

  MergeContext ctx{words, *deltas, *new_pair_words, left, right, merged};
  const auto runs = merge_runs(listed, threads);
  if (runs.empty()) {
    apply_merge_chunk(ctx, listed);
  } else {
    // Most merges that reach this point are still small: the caller takes part, and pool threads
    // are woken only in proportion to the words.
    const size_t helpers = listed.size() / kWordsPerHelper;
    pool::run_jobs_with_caller(runs.size(), helpers,
                               [&](size_t i) { apply_merge_chunk(ctx, runs[i]); });
  }

  for (size_t s = 0; s < NewPairWords::kShards; ++s) {
    for (auto& [pair, gained] : new_pair_words->table(s)) add_words(pair_words[pair], std::move(gained));
  }
  return deltas;
}

void apply_pair_deltas(PairDeltas& deltas, MergeQueue& queue) {
  for (size_t s = 0; s < PairDeltas::kShards; ++s) {
    for (const auto& [pair, d] : deltas.table(s)) {
      if (!queue.add(pair, d)) queue.push(pair, d);
    }
  }
}

}  // namespace vornalith
