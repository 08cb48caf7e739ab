/*
 * Builds a byte-level vocabulary and merge list from pretoken counts. Both train_from_counts forms
 * first turn the counts into words while filling a byte pair table. train_words then turns that
 * table into per-pair word lists, counts every pair and seeds a queue with the counts. Each round
 * pops the top pair, records the merge, gives the joined bytes an id, rewrites the words and feeds
 * the resulting count changes back into the queue.
 */
#include "bpe_train/train.h"

#include "bpe_train/merge.h"
#include "bpe_train/merge_queue.h"
#include "bpe_train/progress.h"
#include "util/console.h"
#include "util/error.h"
#include "util/pool.h"

namespace vornalith {

namespace {

// Byte string -> the first id that holds it.
using VocabIndex = boost::unordered_flat_map<std::string, TokenId>;

TrainResult train_words(TrainWords words, BytePairTable table, uint64_t vocab_size,
                        const std::vector<std::string>& special_tokens, TieBreaking rule) {
  // The table is moved in and released here, so its memory is gone before the pair counts are
  // built.
  PairWords pair_words = build_pair_words(std::move(table));
  print_line(StdStream::Out, std::to_string(words.words.size()) + " unique words");
  PairCounts pair_counts = count_pair_frequencies(words);

  TrainResult result;
  std::vector<std::string>& vocab = result.vocab;
  for (unsigned b = 0; b < 256; ++b) vocab.emplace_back(1, char(b));
  for (const std::string& special : special_tokens) vocab.push_back(special);
  VocabIndex index;
  // emplace keeps the first id, so a special token "ab" given twice maps to its lower id, and a
  // later merge of 'a' and 'b' reuses it.
  for (TokenId id = 0; id < vocab.size(); ++id) index.emplace(vocab[id], id);  // the first id stays

  const TieOrder order(rule, vocab, uint32_t(special_tokens.size()));
  MergeQueue queue(order);
  for (const auto& [pair, count] : pair_counts) queue.push(pair, count);
  // Swapping with an empty map frees the counts now that the queue holds every pair.
  PairCounts().swap(pair_counts);
  print_line(StdStream::Out, "Starting merges");

  ProgressBar bar(vocab_size, training_progress_style());
  while (vocab.size() < vocab_size && !queue.empty()) {
    bar.set_position(vocab.size());
    PairKey top;
    int64_t count;
    queue.pop(top, count);
    // A pair whose every occurrence is gone would make a token learned from nothing.
    if (count <= 0) break;
    // Equal counts are ordered by the rule inside the queue: the top is the rule's pick.
    const TokenId left = pair_left(top), right = pair_right(top);
    VORNALITH_CHECK(left < vocab.size() && right < vocab.size(),
                    "merged ids are in the vocabulary");
    result.merges.emplace_back(vocab[left], vocab[right]);
    std::string joined = vocab[left] + vocab[right];
    // With a special token "ab" at id 256, merging 97 and 98 gives merged = 256 and the vocabulary
    // does not grow.
    const auto [found, added] = index.emplace(joined, TokenId(vocab.size()));
    const TokenId merged = found->second;
    if (added) vocab.push_back(std::move(joined));
    const auto deltas = apply_merge(words, pair_words, left, right, merged, pool::thread_count());
    // The changes go to the queue before the next pop, so the next top reflects this merge.
    apply_pair_deltas(deltas, queue);
  }
  bar.finish();
  return result;
}

}  // namespace

TrainResult train_from_counts(const PretokenCounts& counts, uint64_t vocab_size,
                              const std::vector<std::string>& special_tokens, TieBreaking rule) {
  BytePairTable table;
  // words_to_id_lists fills the table, which must happen before train_words consumes it.
  TrainWords words = words_to_id_lists(counts, table);
  return train_words(std::move(words), std::move(table), vocab_size, special_tokens, rule);
}

TrainResult train_from_counts(OwnedPretokenCounts&& counts, uint64_t vocab_size,
                              const std::vector<std::string>& special_tokens, TieBreaking rule) {
  BytePairTable table;
  TrainWords words = words_to_id_lists(std::move(counts), table);
  return train_words(std::move(words), std::move(table), vocab_size, special_tokens, rule);
}

}  // namespace vornalith
