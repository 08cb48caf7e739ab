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
  EXPECT_EQ(empty.pretoken_cache.capacity(), 65536u);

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

TEST(TokenizerModel, ForkSizing) {
  struct Case {
    uint64_t bytes, hint, arena_room, long_room;
  };
  const Case cases[] = {
      {0, 65536, 0, 0},
      {255, 65536, 0, 0},
      {256, 65536, 1, 0},
      {1048576, 65536, 4096, 128},
      {3000000, 131072, 11718, 366},
      {16777216, 262144, 65536, 2048},
      {268435456, 2097152, 1048576, 32768},
      {1073741824, 4194304, 4194304, 131072},
      {4294967296, 4194304, 16777216, 524288},
  };
  Tokenizer source = tokenizer_new({}, byte_vocab(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(fork_cache_hint(c.bytes), c.hint);
    if (c.bytes > (uint64_t(64) << 20)) continue;  // keep the test's memory small
    Tokenizer f = fork_for_worker(source, c.bytes);
    EXPECT_EQ(f.id_arena.capacity(), c.arena_room);
    EXPECT_GE(f.long_pretoken_map.bucket_count(), c.long_room);
    if (c.long_room == 0) {
      EXPECT_EQ(f.long_pretoken_map.bucket_count(), 0u) << "no table allocated";
    }
    EXPECT_EQ(f.pretoken_cache.capacity(), c.hint);
  }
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

  const Tokenizer fork = fork_for_worker(source, 1000);
  const auto& [vocab, encoder, merge_map, pair_ranks, byte_remapping, added_tokens,
               added_token_automaton, pretokenizer_kind, normalize_nfc, ignore_merges,
               processor_path, pretoken_cache, id_arena, long_pretoken_map, merge_scratch,
               piece_ids] = fork;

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
  // The worker's own state: fresh, knowing the vocabulary and the added tokens only.
  EXPECT_NE(pretoken_cache.slots(), source.pretoken_cache.slots());
  EXPECT_LT(pretoken_cache.items(), source.pretoken_cache.items()) << "nothing learned is copied";
  EXPECT_LE(id_arena.size(), source.id_arena.size());
  EXPECT_TRUE(long_pretoken_map.empty());
  EXPECT_FALSE(source.long_pretoken_map.empty());
  EXPECT_TRUE(merge_scratch.next.empty() && merge_scratch.prev.empty() &&
              merge_scratch.heap.empty());
  EXPECT_TRUE(piece_ids.empty());
  EXPECT_FALSE(source.piece_ids.empty());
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
