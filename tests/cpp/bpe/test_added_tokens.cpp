/*
 * Tests set_added_tokens and add_special_token on a tokenizer whose vocabulary is the 256 single
 * bytes plus a few multi-byte entries. cached_ids looks a string up in the pretoken cache by its
 * key and hash, then unpacks the stored ids from the id arena, so tests see the ids the encoder
 * would reuse for it. contents lists the added tokens in their stored order. The tests cover that
 * order and the automaton built from it, how replacing the added tokens seeds and then restores
 * cache entries, and how a special token extends the vocabulary without reaching a fork taken
 * earlier.
 */
#include <gtest/gtest.h>

#include "bpe/added_tokens.h"
#include "bpe/aho_corasick.h"
#include "test_support.h"

namespace vornalith {
namespace {

// Bytes 0..255 plus "<|endoftext|>" merged from its bytes through a chain of merges, so the text
// has a BPE result of its own (a few ids) besides being one vocabulary entry.
Tokenizer make_tokenizer() {
  Vocabulary v;
  for (int b = 0; b < 256; ++b) v.entries.push_back(make_shared_bytes(std::string(1, char(b))));
  // Only the two end pairs merge, and nothing joins the whole string, so its BPE result has more
  // than one id; ReplacingRestoresTheCache relies on that.
  MergeMap merges{{pair_key('<', '|'), 256}, {pair_key('|', '>'), 257}};
  v.entries.push_back(make_shared_bytes("<|"));
  v.entries.push_back(make_shared_bytes("|>"));
  v.entries.push_back(make_shared_bytes("<|endoftext|>"));  // id 258
  return tokenizer_new(std::move(merges), std::move(v), nullptr);
}

std::vector<uint32_t> cached_ids(const Tokenizer& t, std::string_view s) {
  const PretokenKey k = make_pretoken_key(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  const CacheSlot* slot = t.pretoken_cache().find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
  std::vector<uint32_t> out;
  // An uncached string gives an empty result.
  if (slot) unpack_ids(slot->value, slot->extra, t.id_arena(), out);
  return out;
}

std::vector<std::pair<std::string, uint32_t>> contents(const Tokenizer& t) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& a : t.added_tokens) out.emplace_back(*a.content, a.id);
  return out;
}

TEST(AddedTokens, OrderAndAutomaton) {
  Tokenizer t = make_tokenizer();
  set_added_tokens(t, {});
  EXPECT_TRUE(t.added_tokens.empty());
  EXPECT_EQ(t.added_token_automaton, nullptr);
  // An entry with empty content is dropped, leaving no tokens and no automaton.
  set_added_tokens(t, {{"", 5}});
  EXPECT_TRUE(t.added_tokens.empty()) << "only empty contents: like an empty list";
  EXPECT_EQ(t.added_token_automaton, nullptr);

  set_added_tokens(t, {{"ab", 1}, {"cd", 2}, {"abc", 3}, {"x", 7}, {"x", 9}});
  using P = std::pair<std::string, uint32_t>;
  // Stored order puts longer contents first; equal lengths ("ab", "cd" and the two "x") keep their
  // input order, and duplicates are both kept.
  EXPECT_EQ(contents(t), (std::vector<P>{{"abc", 3}, {"ab", 1}, {"cd", 2}, {"x", 7}, {"x", 9}}));
  ASSERT_NE(t.added_token_automaton, nullptr);
  auto m = t.added_token_automaton->find_leftmost_longest("zzxzz");
  ASSERT_TRUE(m);
  // m->pattern indexes added_tokens in stored order.
  EXPECT_EQ(t.added_tokens[m->pattern].id, 7u) << "the earlier of two equal contents wins";
}

TEST(AddedTokens, ReplacingRestoresTheCache) {
  Tokenizer t = make_tokenizer();
  const std::vector<uint32_t> merged = cached_ids(t, "<|endoftext|>");
  ASSERT_GT(merged.size(), 1u);
  // While added, the cache for those bytes holds 258, the vocabulary id for the bytes, not the
  // added id 77.
  set_added_tokens(t, {{"<|endoftext|>", 77}});
  EXPECT_EQ(cached_ids(t, "<|endoftext|>"), std::vector<uint32_t>{258})
      << "seeded with the encoder's id for those bytes";
  // Clearing the added tokens puts the multi-id BPE result back into the cache.
  set_added_tokens(t, {});
  EXPECT_EQ(cached_ids(t, "<|endoftext|>"), merged);

  t.ignore_merges = true;
  // With ignore_merges set, the value restored after clearing is the single whole-entry id 258.
  set_added_tokens(t, {{"<|endoftext|>", 77}});
  set_added_tokens(t, {});
  EXPECT_EQ(cached_ids(t, "<|endoftext|>"), std::vector<uint32_t>{258})
      << "with ignore_merges the restored value is the encoder's id";
}

TEST(AddedTokens, AddSpecialTokenExtendsTheVocabulary) {
  Tokenizer t = make_tokenizer();
  // The fork is taken before the change, which it must not see.
  Tokenizer fork = fork_for_worker(t);
  const size_t n = t.vocab->size();
  // n equals the current size, so the token's bytes are appended as a new entry at id n.
  add_special_token(t, "<|im_end|>", uint32_t(n));
  EXPECT_EQ(t.vocab->size(), n + 1);
  EXPECT_EQ(t.vocab->at(n), "<|im_end|>");
  EXPECT_EQ(*t.encoder->find("<|im_end|>"), n);
  EXPECT_EQ(cached_ids(t, "<|im_end|>"), std::vector<uint32_t>{uint32_t(n)});
  EXPECT_EQ(fork.vocab->size(), n) << "a fork never sees the change";
  EXPECT_EQ(fork.encoder->find("<|im_end|>"), nullptr);

  // An id with bytes already: vocabulary and encoder unchanged, the token is still matched.
  const auto vocab_before = t.vocab;
  // 'a' is id 97, a single-byte entry that already has bytes.
  add_special_token(t, "<|x|>", 'a');
  EXPECT_EQ(t.vocab, vocab_before);
  EXPECT_EQ(t.encoder->find("<|x|>"), nullptr);
  auto m = t.added_token_automaton->find_leftmost_longest("..<|x|>..");
  ASSERT_TRUE(m);
  EXPECT_EQ(t.added_tokens[m->pattern].id, uint32_t('a'));
  EXPECT_EQ(t.added_tokens.size(), 2u);

  // Ids past the end leave empty holes.
  add_special_token(t, "<pad>", uint32_t(n + 5));
  EXPECT_EQ(t.vocab->size(), n + 6);
  EXPECT_TRUE(t.vocab->at(n + 2).empty());
}

}  // namespace
}  // namespace vornalith
