/*
 * Tests for byte-level BPE training: the fixed byte rank order, turning pretoken counts into
 * training words and pair tables, rewriting words for one merge (serially and on threads), the
 * merge queue and its tie-breaking rules, whole training runs, and the progress bar template.
 * Counts are turned into id lists with words_to_id_lists, which fills a BytePairTable.
 * build_pair_words then consumes that table to give, for each pair, the words holding it.
 * count_pair_frequencies sums pair occurrences weighted by word count. apply_merge rewrites the
 * words and pair lists in place and returns per-pair count deltas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "batch/count.h"
#include "bpe_train/merge.h"
#include "bpe_train/merge_queue.h"
#include "bpe_train/progress.h"
#include "bpe_train/state.h"
#include "bpe_train/train.h"
#include "test_support.h"
#include "util/error.h"

namespace vornalith {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Counts whose keys view `storage`, one key per entry of `words`.
PretokenCounts counts_of(const std::vector<std::pair<std::string, uint64_t>>& words) {
  // PretokenCounts keys view their strings, so the bytes must outlive every count built here;
  // unique_ptr keeps each string at one address as the vector grows, which a vector of std::string
  // would not guarantee for short strings.
  static std::vector<std::unique_ptr<std::string>> storage;  // outlives every test's counts
  PretokenCounts counts;
  for (const auto& [w, c] : words) {
    storage.push_back(std::make_unique<std::string>(w));
    counts.add(*storage.back(), c);
  }
  return counts;
}

// Defaults to the HuggingFace tie rule and no special tokens.
TrainResult train(const std::vector<std::pair<std::string, uint64_t>>& words, uint64_t vocab_size,
                  TieBreaking rule = TieBreaking::HuggingFace,
                  const std::vector<std::string>& specials = {}) {
  return train_from_counts(counts_of(words), vocab_size, specials, rule);
}

// The entries after the 256 byte tokens; with no special tokens these are the learned tokens in
// merge order. The min keeps a vocab shorter than 256 from giving a begin past the end.
std::vector<std::string> merged_tokens(const TrainResult& r) {
  return {r.vocab.begin() + std::min<size_t>(256, r.vocab.size()), r.vocab.end()};
}

TEST(ByteLevelOrder, Ranks) {
  const auto rank = byte_level_order();
  EXPECT_EQ(rank['!'], 0u);
  EXPECT_EQ(rank['~'], 93u);
  EXPECT_EQ(rank[0], 188u);
  EXPECT_EQ(rank[' '], 220u);
  EXPECT_EQ(rank[173], 255u);
  // The expected order, case by case: '!'..'~' take 0..93, 161..172 take 94..105, 174..255 take
  // 106..187, bytes 0..32 take 188..220, 127..160 take 221..254, and 173 alone takes 255; for
  // example ' ' (32) gives 32 + 188 = 220.
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t expected;
    if (b >= 33 && b <= 126) expected = b - 33;
    else if (b >= 161 && b <= 172) expected = b - 67;
    else if (b >= 174) expected = b - 68;
    else if (b <= 32) expected = b + 188;
    else if (b <= 160) expected = b + 94;
    else expected = 255;
    EXPECT_EQ(rank[b], expected) << b;
  }
}

TEST(TrainingState, WordsPairsAndCounts) {
  {
    BytePairTable table;
    // "ab" holds one (a, b) weighted by its count 3; the single byte "b" holds no pair.
    TrainWords words = words_to_id_lists(counts_of({{"ab", 3}, {"b", 2}}), table);
    ASSERT_EQ(words.words.size(), 2u);
    const PairWords pair_words = build_pair_words(std::move(table));
    const PairCounts pair_counts = count_pair_frequencies(words);
    EXPECT_EQ(pair_counts.size(), 1u);
    EXPECT_EQ(pair_counts.at(make_pair_key('a', 'b')), 3);
    ASSERT_EQ(pair_words.size(), 1u);
    // The order of words in words.words is not assumed, so the index of "ab" is found by its
    // length.
    const uint32_t ab = words.words[0].length == 2 ? 0 : 1;
    EXPECT_EQ(pair_words.at(make_pair_key('a', 'b')), std::vector<uint32_t>{ab});
  }
  {
    BytePairTable table;
    TrainWords words = words_to_id_lists(counts_of({{"abab", 2}, {"aaa", 5}}), table);
    const PairWords pair_words = build_pair_words(std::move(table));
    const PairCounts pair_counts = count_pair_frequencies(words);
    // "abab" holds (a, b) twice and (b, a) once, times count 2 gives 4 and 2; "aaa" holds (a, a)
    // at positions 0 and 1, times 5 gives 10.
    EXPECT_EQ(pair_counts.at(make_pair_key('a', 'b')), 4);
    EXPECT_EQ(pair_counts.at(make_pair_key('b', 'a')), 2);
    EXPECT_EQ(pair_counts.at(make_pair_key('a', 'a')), 10) << "overlapping occurrences all count";
    EXPECT_EQ(pair_words.at(make_pair_key('a', 'b')).size(), 1u) << "a word is listed once";
  }
}

TEST(TrainingState, OwnedKeysGiveTheSameWords) {
  OwnedPretokenCounts owned;
  PretokenCounts views;
  const std::string text = "the cat and the hat and the bat";
  count_document_pretokens(owned, text);
  count_pretokens_r50k(views, text);
  BytePairTable t1, t2;
  const TrainWords a = words_to_id_lists(views, t1);
  const TrainWords b = words_to_id_lists(std::move(owned), t2);
  EXPECT_TRUE(owned.empty()) << "the owned keys are given back";
  // Multisets, because the two paths may list the same words in different orders.
  std::multiset<std::pair<std::vector<TokenId>, int64_t>> wa, wb;
  for (uint32_t w = 0; w < a.words.size(); ++w) {
    wa.insert({{a.ids_of(w).begin(), a.ids_of(w).end()}, a.words[w].count});
  }
  for (uint32_t w = 0; w < b.words.size(); ++w) {
    wb.insert({{b.ids_of(w).begin(), b.ids_of(w).end()}, b.words[w].count});
  }
  EXPECT_EQ(wa, wb);
}

// The words, deltas and gained words of one rewrite.
struct Rewritten {
  std::vector<std::vector<TokenId>> words;
  std::map<PairKey, int64_t> deltas;
  std::map<PairKey, std::set<uint32_t>> gained;
};

// Runs one merge of (l, r) into n and reports the words after it, the deltas, and for each pair
// the words that appear under it afterwards but not before. The membership check with
// binary_search relies on each list in the copy taken before the merge being sorted.
Rewritten rewrite(const std::vector<std::pair<std::string, uint64_t>>& input, TokenId l, TokenId r,
                  TokenId n, size_t threads) {
  BytePairTable table;
  TrainWords words = words_to_id_lists(counts_of(input), table);
  PairWords pair_words = build_pair_words(std::move(table));
  const PairWords before = pair_words;
  auto deltas = apply_merge(words, pair_words, l, r, n, threads);
  Rewritten out;
  for (uint32_t w = 0; w < words.words.size(); ++w) {
    const auto ids = words.ids_of(w);
    out.words.emplace_back(ids.begin(), ids.end());
  }
  for (const auto& [pair, d] : deltas) out.deltas[pair] = d;
  for (const auto& [pair, set] : pair_words) {
    const auto old = before.find(pair);
    for (uint32_t w : set) {
      if (old == before.end() || !std::binary_search(old->second.begin(), old->second.end(), w)) {
        out.gained[pair].insert(w);
      }
    }
  }
  return out;
}

TEST(ApplyMerge, AbabWithCountTwo) {
  const TokenId a = 'a', b = 'b', n = 300;
  // Both (a, b) occurrences merge, so one (b, a) is lost per word: -1 times count 2 gives -2, and
  // one (n, n) appears, giving +2. The (a, b) occurrences that merged do not appear among the
  // deltas.
  const Rewritten r = rewrite({{"abab", 2}}, a, b, n, 1);
  EXPECT_EQ(r.words, (std::vector<std::vector<TokenId>>{{n, n}}));
  EXPECT_EQ(r.deltas, (std::map<PairKey, int64_t>{{make_pair_key(b, a), -2},
                                                  {make_pair_key(n, n), 2},
                                                  {make_pair_key(n, a), 0}}));
  // (n, a) summed to zero but still lists the word that gained it.
  EXPECT_EQ(r.gained.at(make_pair_key(n, a)), std::set<uint32_t>{0});
  EXPECT_EQ(r.gained.at(make_pair_key(n, n)), std::set<uint32_t>{0});
}

TEST(ApplyMerge, OverlappingRunLosesAnOccurrenceOfTheMergedPair) {
  const TokenId a = 'a', n = 300;
  // Merging (a, a) in "aaa" takes the left pair, so the overlapping second (a, a) is lost (-1) and
  // (n, a) appears (+1).
  const Rewritten r = rewrite({{"aaa", 1}}, a, a, n, 1);
  EXPECT_EQ(r.words, (std::vector<std::vector<TokenId>>{{n, a}}));
  EXPECT_EQ(r.deltas, (std::map<PairKey, int64_t>{{make_pair_key(a, a), -1},
                                                  {make_pair_key(n, a), 1}}));
}

TEST(MergeRuns, MoreThanTwiceTheThreadsGoToThePool) {
  std::vector<uint32_t> nine(9), eight(8);
  for (uint32_t i = 0; i < 9; ++i) nine[i] = i;
  // 9 words is more than twice 4 threads, so they are split into runs of 3 each, giving 3 runs in
  // order.
  const auto runs = merge_runs(nine, 4);
  ASSERT_EQ(runs.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(std::vector<uint32_t>(runs[k].begin(), runs[k].end()),
              (std::vector<uint32_t>{uint32_t(3 * k), uint32_t(3 * k + 1), uint32_t(3 * k + 2)}));
  }
  EXPECT_TRUE(merge_runs(eight, 4).empty()) << "8 words on 4 threads stay on the caller";
  // Ten words in runs of 3 leave a last run of 1.
  EXPECT_EQ(merge_runs(std::vector<uint32_t>(10), 4).size(), 4u) << "runs of 3, 3, 3 and 1";
}

TEST(ApplyMerge, ParallelRewriteEqualsSerial) {
  VORNALITH_DATA_OR_SKIP(text, "text/en_gutenberg_moby_dick.txt.xz");
  PretokenCounts counts;
  count_pretokens_r50k(counts, text);
  std::vector<std::pair<std::string, uint64_t>> words;
  counts.for_each([&](std::string_view k, uint64_t c) { words.emplace_back(std::string(k), c); });
  // (e, space) is absent: pretokens start with their space. (t, h) is in many words.
  const Rewritten serial = rewrite(words, 't', 'h', 300, 1);
  // Each thread count must give the same words, deltas and gained sets as one thread.
  for (size_t threads : {2, 4, 16}) {
    const Rewritten parallel = rewrite(words, 't', 'h', 300, threads);
    EXPECT_EQ(parallel.words, serial.words) << threads;
    EXPECT_EQ(parallel.deltas, serial.deltas) << threads;
    EXPECT_EQ(parallel.gained, serial.gained) << threads;
  }
}

// Drives the queue with random push, add and pop calls and mirrors them in a std::map. Each pop
// must return the highest count, and among the pairs tied at that count, the one pick_tied_pair
// chooses.
TEST(MergeQueue, AgreesWithAPlainModelAndPicksTheTiedWinner) {
  std::vector<std::string> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, char(b));
  vocab.push_back("<s>");  // a special token
  // The second "b" puts two tokens with equal bytes into the vocab, so ties are not decided by
  // bytes alone.
  for (const char* t : {"ab", "ba", "b", "aab", "abb"}) vocab.push_back(t);  // "b" twice
  const uint32_t ids = uint32_t(vocab.size());
  for (TieBreaking rule :
       {TieBreaking::HuggingFace, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
    const TieOrder order(rule, vocab, 1);
    MergeQueue queue(order);
    std::map<PairKey, int64_t> model;
    std::mt19937_64 rng = testing::make_rng(19 + int(rule));
    auto random_pair = [&] {
      auto id = [&]() -> TokenId {
        const TokenId i = TokenId(rng() % ids);
        return i == 256 ? TokenId('a') : i;  // special tokens never occur in pairs
      };
      return make_pair_key(id(), id());
    };
    for (int step = 0; step < 20000; ++step) {
      const int op = int(rng() % 4);
      // Counts run from -1 to 3, so equal counts are frequent and some are zero or negative.
      const int64_t count = int64_t(rng() % 5) - 1;  // many ties, some at zero and below
      if (op == 0) {
        const PairKey p = random_pair();
        // A push on a key already held replaces its count in the model, and the size check below
        // requires the queue to do the same.
        queue.push(p, count);
        model[p] = count;
      } else if (op == 1) {
        const PairKey p = random_pair();
        const bool present = model.contains(p);
        // add only changes a pair the queue already holds and reports whether it did.
        ASSERT_EQ(queue.add(p, count), present);
        if (present) model[p] += count;
      } else if (op == 2 && !model.empty()) {
        int64_t top = INT64_MIN;
        for (const auto& [p, c] : model) top = std::max(top, c);
        std::vector<PairKey> tied;
        for (const auto& [p, c] : model) {
          if (c == top) tied.push_back(p);
        }
        // The shuffle checks that pick_tied_pair does not depend on the order of the tied list.
        std::shuffle(tied.begin(), tied.end(), rng);
        ASSERT_EQ(queue.peek(), top);
        PairKey got;
        int64_t got_count;
        ASSERT_TRUE(queue.pop(got, got_count));
        ASSERT_EQ(got_count, top);
        ASSERT_EQ(got, pick_tied_pair(tied, order)) << "rule " << int(rule);
        model.erase(got);
      }
      ASSERT_EQ(queue.size(), model.size());
    }
  }
}

TEST(TieBreaking, Rules) {
  std::vector<std::string> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, char(b));
  vocab.push_back("ab");  // id 256, no special tokens
  const PairKey space_a = make_pair_key(' ', 'a'), a_b = make_pair_key('a', 'b');
  const PairKey ab_x = make_pair_key(256, 'x'), b_x = make_pair_key('b', 'x');
  auto pick = [&](TieBreaking rule, std::vector<PairKey> tied) {
    return pick_tied_pair(tied, TieOrder(rule, vocab, 0));
  };
  // Under RawTokenIds ' ' (32) comes before 'a' (97); under HuggingFace the same tie goes to (a,
  // b) instead.
  EXPECT_EQ(pick(TieBreaking::RawTokenIds, {a_b, space_a}), space_a);
  EXPECT_EQ(pick(TieBreaking::AssembledBytes, {a_b, space_a}), space_a);
  EXPECT_EQ(pick(TieBreaking::HuggingFace, {space_a, a_b}), a_b);
  // RawTokenIds prefers 'b' (98) to the merged id 256, but AssembledBytes compares "abx" with "bx"
  // and takes the former.
  EXPECT_EQ(pick(TieBreaking::RawTokenIds, {ab_x, b_x}), b_x);
  EXPECT_EQ(pick(TieBreaking::HuggingFace, {ab_x, b_x}), b_x);
  EXPECT_EQ(pick(TieBreaking::AssembledBytes, {b_x, ab_x}), ab_x);

  // The same from whole training runs: ab and space-a, each once.
  const std::vector<std::pair<std::string, uint64_t>> words = {{"ab", 1}, {" a", 1}};
  // With 257 tokens exactly one merge is made, decided only by the tie between two pairs each
  // counted once.
  EXPECT_EQ(train(words, 257, TieBreaking::RawTokenIds).merges, (Pairs{{" ", "a"}}));
  EXPECT_EQ(train(words, 257, TieBreaking::AssembledBytes).merges, (Pairs{{" ", "a"}}));
  EXPECT_EQ(train(words, 257, TieBreaking::HuggingFace).merges, (Pairs{{"a", "b"}}));
}

TEST(Train, StopsWhenNoPairOccurs) {
  // Merging a pair whose occurrences are all gone would learn a token from nothing.
  for (TieBreaking rule :
       {TieBreaking::HuggingFace, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
    // After (a, b) and (ab, c) no pair is left, so training ends at 258 tokens though 300 were
    // asked.
    const TrainResult abc = train({{"abc", 1}}, 300, rule);
    EXPECT_EQ(abc.merges, (Pairs{{"a", "b"}, {"ab", "c"}}));
    EXPECT_EQ(merged_tokens(abc), (std::vector<std::string>{"ab", "abc"}));
    const TrainResult aaa = train({{"aaa", 1}}, 300, rule);
    EXPECT_EQ(aaa.merges, (Pairs{{"a", "a"}, {"aa", "a"}}));
    EXPECT_EQ(merged_tokens(aaa), (std::vector<std::string>{"aa", "aaa"}));
  }
  // No words gives only the 256 byte tokens.
  EXPECT_EQ(train({}, 300).vocab.size(), 256u);
}

TEST(Train, VocabSizeBelowTheStartMakesNoMerge) {
  // The 256 bytes plus 2 specials make 258 tokens at the start, so a target of 100 or 258 leaves
  // no room; 259 allows one merge.
  const TrainResult r = train({{"abab", 4}}, 100, TieBreaking::HuggingFace, {"<a>", "<b>"});
  EXPECT_EQ(r.vocab.size(), 258u);
  EXPECT_TRUE(r.merges.empty());
  EXPECT_TRUE(train({{"abab", 4}}, 258, TieBreaking::HuggingFace, {"<a>", "<b>"}).merges.empty());
  EXPECT_EQ(train({{"abab", 4}}, 259, TieBreaking::HuggingFace, {"<a>", "<b>"}).merges.size(), 1u);
}

TEST(Train, SpecialTokensTakeTheIdsAfterTheBytes) {
  const TrainResult r =
      train({{"abab", 4}}, 300, TieBreaking::HuggingFace, {"<|endoftext|>", "<|endoftext|>"});
  EXPECT_EQ(r.vocab[256], "<|endoftext|>");
  EXPECT_EQ(r.vocab[257], "<|endoftext|>") << "a special token given twice gets two ids";
  EXPECT_EQ(r.vocab[258], "ab");
}

TEST(Train, AMergeWithTheBytesOfAnEntryReusesItsId) {
  // The special token "ab" holds those bytes already: the merge (a, b) is recorded, and its
  // token is id 256 from then on, so later merges build on it.
  const TrainResult r = train({{"ab", 3}, {"xab", 2}}, 300, TieBreaking::HuggingFace, {"ab"});
  EXPECT_EQ(r.merges, (Pairs{{"a", "b"}, {"x", "ab"}}));
  // 256 bytes, the special "ab" reused by the first merge, and "xab" from the second: 258.
  EXPECT_EQ(r.vocab.size(), 258u);
  EXPECT_EQ(r.vocab[256], "ab");
  EXPECT_EQ(r.vocab[257], "xab");
}

TEST(Train, OwnedAndViewedCountsTrainAlike) {
  VORNALITH_DATA_OR_SKIP(text, "text/mixed_multilingual_sample.txt");
  PretokenCounts views;
  OwnedPretokenCounts owned;
  count_pretokens_r50k(views, text);
  count_document_pretokens(owned, text);
  for (TieBreaking rule :
       {TieBreaking::HuggingFace, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
    const TrainResult a = train_from_counts(views, 2000, {"<|endoftext|>"}, rule);
    // Training consumes the owned counts it is given, so each rule gets a fresh copy.
    OwnedPretokenCounts copy = owned;
    const TrainResult b = train_from_counts(std::move(copy), 2000, {"<|endoftext|>"}, rule);
    EXPECT_EQ(a.merges, b.merges);
    EXPECT_EQ(a.vocab, b.vocab);
    EXPECT_EQ(a.vocab.size(), 2000u);
  }
}

TEST(ProgressBar, Template) {
  ProgressBar bar(100, training_progress_style());
  bar.set_position(50);
  const std::string full = "\xE2\x96\x88", empty = "\xE2\x96\x91";
  std::string cells;
  // A 40-cell bar at position 50 of 100 fills 20 cells.
  for (int i = 0; i < 40; ++i) cells += i < 20 ? full : empty;
  // 3725 s is 1 h, 2 min and 5 s, shown as 01:02:05.
  EXPECT_EQ(bar.render(50, std::chrono::seconds(3725)), "[01:02:05] [" + cells + "] 50/100 (0s)");
  // An unknown key and an unclosed brace in the template both throw when the bar is constructed.
  for (const char* broken : {"{nope}", "{pos"}) {
    const ProgressStyle style{broken, "#", "-"};
    EXPECT_THROW(ProgressBar bar(1, style), InternalFailure) << broken;
  }
}

}  // namespace
}  // namespace vornalith
