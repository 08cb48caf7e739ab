#include <gtest/gtest.h>

#include "bpe/added_tokens.h"
#include "bpe/encode.h"
#include "bpe/mod.h"
#include "test_support.h"

namespace vornalith {
namespace {

Vocabulary byte_vocab(size_t extra_entries = 0) {
  Vocabulary v;
  for (int b = 0; b < 256; ++b) v.entries.push_back(make_shared_bytes(std::string(1, char(b))));
  for (size_t i = 0; i < extra_entries; ++i) v.entries.push_back(make_shared_bytes(""));
  return v;
}

TEST(TokenizerModel, DebugText) {
  Tokenizer empty = tokenizer_new({}, {}, nullptr);
  EXPECT_EQ(tokenizer_debug(empty),
            "Tokenizer { vocab_size: 0, merges_count: 0, pair_ranks: true, byte_remapping: false }");
  EXPECT_EQ(empty.pretoken_cache().capacity(), 65536u);

  Vocabulary v = byte_vocab();
  v.entries.push_back(make_shared_bytes("ab"));
  auto remap = std::make_unique<ByteRemapping>();
  for (int b = 0; b < 256; ++b) (*remap)[b] = b;
  Tokenizer t = tokenizer_new({{pair_key('a', 'b'), 256}}, std::move(v), std::move(remap));
  EXPECT_EQ(tokenizer_debug(t),
            "Tokenizer { vocab_size: 257, merges_count: 1, pair_ranks: true, byte_remapping: true }");
  EXPECT_EQ(t.pretokenizer_kind, FastPretokenizerKind::R50k);
  EXPECT_FALSE(t.normalize_nfc);
  EXPECT_FALSE(t.ignore_merges);
  EXPECT_TRUE(t.added_tokens.empty());
  EXPECT_EQ(t.added_token_automaton, nullptr);
}

TEST(TokenizerModel, NoPairRanksForHugeVocabulary) {
  Vocabulary v = byte_vocab(0x200001 - 256);
  Tokenizer t = tokenizer_new({{pair_key('a', 'b'), 300}}, std::move(v), nullptr);
  EXPECT_FALSE(t.pair_ranks);
  EXPECT_NE(tokenizer_debug(t).find("pair_ranks: false"), std::string::npos);
}

TEST(TokenizerModel, EqualBytesMapToTheLargerId) {
  Vocabulary v;
  for (const char* s : {"x", "y", "x"}) v.entries.push_back(make_shared_bytes(s));
  const EncoderMap enc = build_token_id_map(v);
  EXPECT_EQ(*enc.find("x"), 2u);
  EXPECT_EQ(*enc.find("y"), 1u);
}

TEST(TokenizerModel, EncodingGrowsTheSharedTableForItsInput) {
  struct Case {
    uint64_t bytes, expected;
  };
  for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{1000, 349}, Case{1048576, 26104},
                        Case{uint64_t(1) << 40, uint64_t(3) << 20}}) {
    EXPECT_EQ(expected_distinct_pretokens(c.bytes), c.expected) << c.bytes;
  }
  Tokenizer t = tokenizer_new({}, byte_vocab(), nullptr);
  Tokenizer fork = fork_for_worker(t);
  EXPECT_EQ(t.pretoken_cache().capacity(), 65536u);
  { const LearnedUse small(*t.learned, 1000); }
  EXPECT_EQ(t.pretoken_cache().capacity(), 65536u) << "room enough: no growth";
  { const LearnedUse large(*fork.learned, uint64_t(16) << 20); }
  EXPECT_EQ(t.pretoken_cache().capacity(), 262144u) << "the fork's call grew the shared table";
  EXPECT_EQ(t.pretoken_cache().items(), 256u);
}

// Every field of a fork against its source. The structured bindings name every field of
// Tokenizer: a field added later fails to compile here until it is named, and then its check says
// whether fork_for_worker shares it, copies it or starts it afresh; a forgotten one would make
// parallel results differ from serial ones.
TEST(TokenizerModel, ForkHandlesEveryField) {
  Vocabulary v = byte_vocab();
  v.entries.push_back(make_shared_bytes("ab"));
  auto remap = std::make_unique<ByteRemapping>();
  for (int b = 0; b < 256; ++b) (*remap)[b] = b;
  Tokenizer source = tokenizer_new({{pair_key('a', 'b'), 256}}, std::move(v), std::move(remap));
  // Every setting away from its default, and every cache and scratch used.
  source.pretokenizer_kind = FastPretokenizerKind::O200k;
  source.normalize_nfc = true;
  source.ignore_merges = true;
  set_added_tokens(source, {{"<|x|>", 300}, {"ab", 301}});
  const std::string text = "<|x|> xyzzy " + std::string(100, 'q') + " ab";
  TokenIds ids;
  source.processor_path = ProcessorPath::Scalar;  // runs on any processor
  encode_text(source, reinterpret_cast<const uint8_t*>(text.data()), text.size(), ids);
  if (best_processor_path() == ProcessorPath::Scalar) {
    source.processor_path = ProcessorPath::Avx2;  // away from the default; never run here
  }

  const Tokenizer fork = fork_for_worker(source);
  const auto& [vocab, encoder, merge_map, pair_ranks, byte_remapping, added_tokens,
               added_token_automaton, pretokenizer_kind, normalize_nfc, ignore_merges,
               processor_path, learned, merge_scratch, piece_ids] = fork;

  // The model: shared, not copied.
  EXPECT_EQ(vocab, source.vocab);
  EXPECT_EQ(encoder, source.encoder);
  EXPECT_EQ(merge_map, source.merge_map);
  EXPECT_EQ(pair_ranks, source.pair_ranks);
  ASSERT_TRUE(added_token_automaton);
  EXPECT_EQ(added_token_automaton, source.added_token_automaton);
  // Settings: copied.
  ASSERT_TRUE(byte_remapping);
  EXPECT_NE(byte_remapping.get(), source.byte_remapping.get());
  EXPECT_EQ(*byte_remapping, *source.byte_remapping);
  ASSERT_EQ(added_tokens.size(), source.added_tokens.size());
  for (size_t i = 0; i < added_tokens.size(); ++i) {
    EXPECT_EQ(added_tokens[i].content, source.added_tokens[i].content) << "bytes shared";
    EXPECT_EQ(added_tokens[i].id, source.added_tokens[i].id);
  }
  EXPECT_EQ(pretokenizer_kind, source.pretokenizer_kind);
  EXPECT_EQ(normalize_nfc, source.normalize_nfc);
  EXPECT_EQ(ignore_merges, source.ignore_merges);
  EXPECT_EQ(processor_path, source.processor_path);
  // What encoding learned: shared, so the fork knows what the source met.
  EXPECT_EQ(learned, source.learned);
  EXPECT_FALSE(learned->long_pretoken_map().empty());
  // Scratch: the fork's own, fresh.
  EXPECT_TRUE(merge_scratch.next.empty() && merge_scratch.prev.empty() &&
              merge_scratch.heap.empty());
  EXPECT_TRUE(piece_ids.empty());
  EXPECT_FALSE(source.piece_ids.empty());

  // A copy whose settings may change gets a store of its own, knowing the vocabulary and the
  // added tokens only; so does a source whose settings change while forks share its store.
  const Tokenizer copy = copy_with_own_caches(source);
  EXPECT_NE(copy.learned, source.learned);
  EXPECT_LT(copy.pretoken_cache().items(), source.pretoken_cache().items());
  EXPECT_TRUE(copy.long_pretoken_map().empty());
  set_added_tokens(source, {});
  EXPECT_NE(source.learned, fork.learned);
  EXPECT_FALSE(fork.long_pretoken_map().empty()) << "the forks keep the store they share";
}

TEST(ByteRemapping, TableOnlyWhenBytesAreNotTheirOwnIds) {
  Vocabulary identity = byte_vocab();
  auto r = build_byte_remapping(identity);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nullptr);

  Vocabulary shifted;
  shifted.entries.push_back(make_shared_bytes("xy"));
  for (int b = 0; b < 256; ++b) shifted.entries.push_back(make_shared_bytes(std::string(1, char(b))));
  shifted.entries.push_back(make_shared_bytes("a"));  // a later duplicate: the first id wins
  auto s = build_byte_remapping(shifted);
  ASSERT_TRUE(s.ok());
  ASSERT_NE(s.value(), nullptr);
  EXPECT_EQ((*s.value())['a'], uint32_t('a') + 1);
}

TEST(ByteRemapping, MissingBytes) {
  Vocabulary v;
  for (int b = 0; b < 256; ++b) {
    if (b == 0xC0 || b == 0xC1 || b >= 0xF5) continue;
    v.entries.push_back(make_shared_bytes(std::string(1, char(b))));
  }
  auto ok = build_byte_remapping(v);
  ASSERT_TRUE(ok.ok()) << "bytes that valid UTF-8 never holds may lack a token";
  ASSERT_NE(ok.value(), nullptr);
  EXPECT_EQ((*ok.value())[0xC0], 0u);
  EXPECT_EQ((*ok.value())[0xFF], 0u);

  Vocabulary no_newline = byte_vocab();
  no_newline.entries[0x0a] = make_shared_bytes("");
  auto err = build_byte_remapping(no_newline);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "Byte remapping failed: no single-byte vocab entry for byte 0x0a");

  auto empty = build_byte_remapping(Vocabulary{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Byte remapping failed: no single-byte vocab entry for byte 0x00");
}

}  // namespace
}  // namespace vornalith
