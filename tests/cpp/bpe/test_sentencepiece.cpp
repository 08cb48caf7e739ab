// The SentencePiece backend: merge_piece by rank against a naive merge, the normalizer steps, the
// character map (its lookup and the printable-ASCII fast path against the plain walk), and the
// word cutting and word caches of a small model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "bpe/merge.h"
#include "bpe/sentencepiece.h"
#include "bpe/sp_normalizer.h"
#include "load_tokenizer/sentencepiece.h"
#include "sp_documents.h"
#include "test_support.h"
#include "util/base64.h"

namespace vornalith {
namespace {

// ---- merge_piece ------------------------------------------------------------------------------

// Textbook BPE by rank: merge the leftmost adjacent pair of lowest rank until none merges.
std::vector<uint32_t> naive_rank_merge(const SpMergeMap& merges, std::vector<uint32_t> ids) {
  for (;;) {
    uint32_t best = kNoMerge, at = 0, merged = 0;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      auto it = merges.find(pair_key(ids[i], ids[i + 1]));
      if (it != merges.end() && it->second.rank < best) {
        best = it->second.rank;
        merged = it->second.merged;
        at = uint32_t(i);
      }
    }
    if (best == kNoMerge) return ids;
    ids[at] = merged;
    ids.erase(ids.begin() + at + 1);
  }
}

std::vector<uint32_t> merged(const SpMergeMap& merges, std::vector<uint32_t> ids) {
  merge_piece(merges, ids);
  return ids;
}

TEST(SentencePieceMerge, SmallCases) {
  constexpr uint32_t a = 1, b = 2;
  struct Case {
    const char* name;
    SpMergeMap merges;
    std::vector<uint32_t> in, want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"single id", {{pair_key(a, b), {10, 0}}}, {a}, {a}},
      {"ties go left", {{pair_key(a, a), {10, 0}}}, {a, a, a}, {10, a}},
      // A lower rank wins even when the id it gives is higher.
      {"rank before merged id", {{pair_key(b, a), {10, 1}}, {pair_key(a, b), {11, 0}}}, {b, a, b},
       {b, 11}},
      {"rank none is no merge", {{pair_key(a, b), {10, kNoMerge}}}, {a, b}, {a, b}},
      {"chains", {{pair_key(a, b), {10, 0}}, {pair_key(10, 10), {11, 1}}}, {a, b, a, b}, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.merges, c.in), c.want);
  }
}

TEST(SentencePieceMerge, EqualsTheNaiveMergeBelowAndAbove32Ids) {
  auto rng = testing::make_rng(161);
  for (int round = 0; round < 300; ++round) {
    // A small alphabet and many merges, so that chains and equal pairs are common.
    const uint32_t alphabet = 2 + uint32_t(rng() % 5);
    SpMergeMap merges;
    uint32_t next_id = alphabet;
    const int count = 1 + int(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const uint32_t l = uint32_t(rng() % next_id), r = uint32_t(rng() % next_id);
      const uint32_t rank = uint32_t(rng() % 1000);
      if (merges.try_emplace(pair_key(l, r), SpMerge{next_id, rank}).second) ++next_id;
    }
    for (const size_t n : {size_t(2), size_t(7), size_t(31), size_t(32), size_t(33), size_t(90),
                           size_t(400)}) {
      std::vector<uint32_t> ids(n);
      for (uint32_t& id : ids) id = uint32_t(rng() % alphabet);
      ASSERT_EQ(merged(merges, ids), naive_rank_merge(merges, ids)) << "round " << round << " n " << n;
    }
  }
}

// ---- Normalizer steps -------------------------------------------------------------------------

std::string normalized(const std::vector<NormalizerStep>& steps, std::string_view text) {
  return std::string(apply_normalizer(steps, text).view());
}

TEST(SentencePieceNormalizer, Steps) {
  struct Case {
    const char* name;
    std::vector<NormalizerStep> steps;
    std::string in, want;
  };
  std::vector<Case> cases;
  cases.push_back({"prepend", {PrependStep{"_"}}, "a", "_a"});
  cases.push_back({"prepend to nothing", {PrependStep{"_"}}, "", ""});
  cases.push_back({"replace", {ReplaceStep{"aa", "b"}}, "aaa", "ba"});
  cases.push_back({"replace bytes", {ReplaceStep{" ", "_"}}, " a b ", "_a_b_"});
  cases.push_back({"replace deletes", {ReplaceStep{"é", ""}}, "aébé", "ab"});
  cases.push_back({"replace empty pattern", {ReplaceStep{"", "x"}}, "aé", "xaxéx"});
  cases.push_back({"replace empty pattern in nothing", {ReplaceStep{"", "x"}}, "", ""});
  cases.push_back({"space runs", {ReplaceSpaceRunsStep{"_"}}, "a  b   c d  ", "a_b_c d_"});
  cases.push_back({"one space stays", {ReplaceSpaceRunsStep{"_"}}, "a b", "a b"});
  cases.push_back({"strip left", {StripStep{true, false}}, "\t a ", "a "});
  cases.push_back({"strip both", {StripStep{true, true}}, "\u3000\u2009a b\u00a0\n", "a b"});
  cases.push_back({"strip all", {StripStep{true, true}}, " \t ", ""});
  cases.push_back({"strip neither", {StripStep{false, false}}, " a ", " a "});
  cases.push_back({"in order", {PrependStep{"▁"}, ReplaceStep{" ", "▁"}}, "a b", "▁a▁b"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalized(c.steps, c.in), c.want);
  }
  // A step that changes nothing passes the caller's text on without copying it.
  const std::string text = "abc";
  const std::vector<NormalizerStep> steps = {ReplaceStep{"x", "y"}, ReplaceSpaceRunsStep{"_"},
                                             StripStep{true, true}};
  const NormalizedText unchanged = apply_normalizer(steps, text);
  EXPECT_FALSE(unchanged.changed());
  EXPECT_EQ(unchanged.view().data(), text.data());
}

// ---- The character map ------------------------------------------------------------------------

// A charsmap whose trie maps each key to its replacement: every trie node gets a block of 256
// units of its own (the root's at 256), its leaf at the block's byte-0 place.
Charsmap build_charsmap(const std::map<std::string, std::string>& mapping) {
  std::vector<std::map<uint8_t, size_t>> children(1);
  std::map<size_t, uint32_t> ends;
  std::string texts;
  for (const auto& [key, replacement] : mapping) {
    size_t node = 0;
    for (const char c : key) {
      auto it = children[node].find(uint8_t(c));
      if (it == children[node].end()) {
        children.emplace_back();
        it = children[node].emplace(uint8_t(c), children.size() - 1).first;
      }
      node = it->second;
    }
    ends[node] = uint32_t(texts.size());
    texts += replacement;
    texts += '\0';
  }
  auto base = [](size_t node) { return uint32_t(256 * (node + 1)); };
  Charsmap map;
  map.trie_units.assign(256 * (children.size() + 1), 0);
  map.trie_units[0] = base(0) << 10;
  for (size_t node = 0; node < children.size(); ++node) {
    for (const auto& [b, child] : children[node]) {
      const uint32_t at = base(node) + b;
      const bool leaf = ends.count(child) != 0;
      map.trie_units[at] = b | ((at ^ base(child)) << 10) | (leaf ? 0x100u : 0u);
      if (leaf) map.trie_units[base(child)] = 0x80000000u | ends[child];
    }
  }
  map.replacement_texts = texts;
  return map;
}

std::optional<std::string> lookup(const Charsmap& map, std::string_view key) {
  auto found = charsmap_lookup(map, key);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

TEST(SentencePieceCharsmap, LookupTakesTheShortestHeldPrefix) {
  const Charsmap map = build_charsmap({{"A", "a"}, {"AB", "x"}, {"é", "e"}, {"\r", "\n"}, {"\x07", ""}});
  EXPECT_TRUE(charsmap_is_sound(map));
  EXPECT_EQ(lookup(map, "A"), "a");
  EXPECT_EQ(lookup(map, "AB"), "a");
  EXPECT_EQ(lookup(map, "é"), "e");
  EXPECT_EQ(lookup(map, "\r\n"), "\n");
  EXPECT_EQ(lookup(map, "\x07"), "");  // present and empty
  EXPECT_EQ(lookup(map, "B"), std::nullopt);
  EXPECT_EQ(lookup(map, std::string("\0A", 2)), std::nullopt);  // the key stops at a NUL
  EXPECT_EQ(lookup(map, ""), std::nullopt);
}

TEST(SentencePieceCharsmap, MalformedTriesNeverReadOutside) {
  Charsmap map = build_charsmap({{"A", "a"}});
  // Every unit set to values that point anywhere: lookups answer, or not, but stay inside.
  auto rng = testing::make_rng(3);
  for (int round = 0; round < 2000; ++round) {
    Charsmap bad = map;
    for (int k = 0; k < 8; ++k) bad.trie_units[rng() % bad.trie_units.size()] = uint32_t(rng());
    bad.trie_units.resize(1 + rng() % bad.trie_units.size());
    for (int b = 0; b < 256; ++b) {
      const char c = char(b);
      if (auto r = charsmap_lookup(bad, std::string_view(&c, 1))) {
        ASSERT_LE(r->data() + r->size(), bad.replacement_texts.data() + bad.replacement_texts.size());
      }
    }
  }
}

TEST(SentencePieceCharsmap, PrintableAsciiFastPath) {
  const PrecompiledStep step = build_precompiled_step(
      build_charsmap({{"\x07", ""}, {"\t", " "}, {"\r", "\n"}, {"é", "e"}, {"ﬁ", "fi"}}));
  EXPECT_TRUE(step.printable_ascii_unchanged);
  ASSERT_TRUE(step.crlf_replacement);
  EXPECT_EQ(*step.crlf_replacement, "\n");  // the answer for "\r" alone: its "\n" goes with it
  const std::vector<NormalizerStep> steps = {step};
  const std::string printable = "Hello, world! 0123 ~";
  const NormalizedText same = apply_normalizer(steps, printable);
  EXPECT_FALSE(same.changed());
  const std::string controls("a\x07" "b\tc\r\nd\re\0f", 12);
  EXPECT_EQ(normalized(steps, controls), std::string("ab c\nd\ne\0f", 10));
  EXPECT_EQ(normalized(steps, "xé ﬁ!"), "xe fi!");
}

TEST(SentencePieceCharsmap, AMappedPrintableByteTurnsTheFastPathOff) {
  const PrecompiledStep step = build_precompiled_step(build_charsmap({{"A", "a"}}));
  EXPECT_FALSE(step.printable_ascii_unchanged);
  EXPECT_EQ(normalized({step}, "AbA"), "aba");
}

// The real maps of the Unigram files: the fast path equals the plain walk over whole texts.
std::optional<Charsmap> real_charsmap(const std::string& file) {
  auto text = testing::load_data("hf/" + file);
  if (!text) return std::nullopt;
  const std::string key = "\"precompiled_charsmap\":";
  size_t at = text->find(key);
  EXPECT_NE(at, std::string::npos);
  at = text->find('"', at + key.size()) + 1;
  const size_t end = text->find('"', at);
  Result<Charsmap> map = parse_precompiled_charsmap(std::string_view(*text).substr(at, end - at));
  EXPECT_TRUE(map) << map.error().message();
  return std::move(map).value();
}

TEST(SentencePieceCharsmap, FastPathEqualsThePlainWalkOnRealMaps) {
  VORNALITH_DATA_OR_SKIP(corpus, "text/mixed_multilingual_sample.txt");
  VORNALITH_DATA_OR_SKIP(udhr, "text/udhr_all_languages.txt.xz");
  corpus += "\r\n\t\x01\x7f ＡＢＣ ﬁ ① e\u0301 \u200d x\u00a0y";
  // T5's map leaves printable ASCII alone (the fast path runs); Marian's changes some of it (the
  // whole text goes through the walk, which must then agree with itself).
  for (const auto& [file, fast] : {std::pair{"t5_small_unigram_precompiled_tokenizer.json", true},
                                   std::pair{"marian_opus_mt_unigram_precompiled_tokenizer.json",
                                             false}}) {
    SCOPED_TRACE(file);
    std::optional<Charsmap> map = real_charsmap(file);
    ASSERT_TRUE(map);
    const Charsmap copy = *map;
    const PrecompiledStep step = build_precompiled_step(std::move(*map));
    EXPECT_EQ(step.printable_ascii_unchanged, fast);
    const std::vector<NormalizerStep> steps = {step};
    for (const std::string* text : {&corpus, &udhr}) {
      size_t start = 0;
      while (start < text->size()) {
        size_t end = text->find('\n', start + 2000);
        end = end == std::string::npos ? text->size() : end + 1;
        const std::string_view piece = std::string_view(*text).substr(start, end - start);
        std::string plain;
        charsmap_normalize(copy, piece, plain);
        ASSERT_EQ(normalized(steps, piece), plain) << piece.substr(0, 80);
        start = end;
      }
    }
  }
}

// ---- Words and caches -------------------------------------------------------------------------

// A small model from a document: the 256 byte tokens, some pieces and their merges in order.
SentencePieceBPE small_model(const std::vector<std::string>& pieces,
                             const std::vector<std::pair<std::string, std::string>>& merges,
                             std::optional<hf::PreTokenizerJson> pre_tokenizer = std::nullopt) {
  hf::TokenizerJson doc = testing::sp_byte_document(pieces);
  doc.model.merges = merges;
  doc.pre_tokenizer = std::move(pre_tokenizer);
  Result<SentencePieceBPE> model = load_hf_sentencepiece(doc);
  EXPECT_TRUE(model) << model.error().message();
  return std::move(model).value();
}

std::vector<uint32_t> ids_of(TokenIds&& ids) { return {ids.begin(), ids.end()}; }

// The words split_words cuts a text into, from the ids of a model whose every word is one piece.
std::vector<std::string> words(const SentencePieceBPE& model, std::string_view text,
                               bool space_mode) {
  SpEncodeScratch scratch = sp_scratch_new();
  TokenIds ids;
  split_words(model, scratch, text, false, space_mode, ids);
  // Each word was remembered once, in order, in the arena: read the cut back from the map.
  std::vector<std::string> out;
  std::vector<std::pair<uint32_t, std::string>> by_offset;
  for (const auto& [key, span] : scratch.short_word_map) {
    char bytes[16];
    std::memcpy(bytes, &key.lo, 8);
    std::memcpy(bytes + 8, &key.hi, 8);
    const std::string rest(bytes, size_t((key.hi >> 56) & 0x3F));
    by_offset.emplace_back(span.offset, (key.hi & kMetaspaceKey ? "▁" : "") + rest);
  }
  std::sort(by_offset.begin(), by_offset.end());
  for (auto& [offset, word] : by_offset) out.push_back(word);
  return out;
}

TEST(SentencePieceWords, Cutting) {
  // No token holds "▁" after another character: words start at runs of "▁".
  const SentencePieceBPE model = small_model({"▁", "▁▁", "a", "b", "▁a", "x"}, {});
  ASSERT_EQ(model.word_split, kSplitBeforeRuns);
  using W = std::vector<std::string>;
  EXPECT_EQ(words(model, "a  b", true), (W{"a", "  b"}));
  EXPECT_EQ(words(model, "x▁▁a", false), (W{"x", "▁▁a"}));
  EXPECT_EQ(words(model, " a", true), (W{" a"}));  // no empty word before a leading space
  EXPECT_EQ(words(model, " ", true), (W{" "}));
  EXPECT_EQ(words(model, "a\u2014b", false), (W{"a\u2014b"}));  // E2 of another character
  // No token ends in a byte before "." here, so every "." after a character starts a word.
  EXPECT_EQ(words(model, "a.b", false), (W{"a", ".b"}));
  EXPECT_EQ(words(model, ".a", false), (W{".a"}));
  // In space mode the byte before "." after a space is read as 0x81, the last of "▁".
  const SentencePieceBPE dotted = small_model({"▁", "▁.", "a"}, {});
  EXPECT_EQ(words(dotted, "a .", true), (W{"a", " ."}));
  EXPECT_EQ(words(dotted, "a.", true), (W{"a", "."}));

  hf::PreTokenizerJson split;
  split.type = "Metaspace";
  const SentencePieceBPE each = small_model({"▁", "a", "x"}, {}, split);
  ASSERT_EQ(each.word_split, kSplitBeforeEach);
  EXPECT_EQ(words(each, "x▁▁a", false), (W{"x", "▁", "▁a"}));
  EXPECT_EQ(words(each, "a  b", true), (W{"a", " ", " b"}));
}

TEST(SentencePieceWords, AStartingPairKeepsTheTextWhole) {
  // "a." is a token: no cut between "a" and ".".
  const SentencePieceBPE model = small_model({"a", ".", "a.", "b"}, {{"a", "."}});
  EXPECT_EQ(words(model, "a.b", false), (std::vector<std::string>{"a.b"}));
}

TEST(SentencePieceWords, CutsBeforeMetaspaceEqualMergingWhole) {
  // "x▁y" holds "▁" after "x": such a model merges segments whole, yet a run of "▁" after any
  // other character is a place no merge can cross, so cutting there gives the same ids.
  const std::vector<std::string> pieces = {"▁", "a", "b", "x", "y", "é", "▁a", "ab", "▁ab", "x▁",
                                           "x▁y", "▁▁", "▁▁a", "ba", "é▁", "aé"};
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"a", "b"}, {"▁", "a"}, {"▁", "ab"}, {"x", "▁"}, {"x▁", "y"}, {"▁", "▁"}, {"▁▁", "a"},
      {"b", "a"}, {"é", "▁"}, {"a", "é"}};
  const SentencePieceBPE model = small_model(pieces, merges);
  ASSERT_EQ(model.word_split, kNoWordSplit);
  ASSERT_TRUE(model.cut_before_metaspace);
  EXPECT_EQ(model.metaspace_cut_blockers, (std::vector<uint32_t>{'x', 0xE9}));
  const std::vector<std::string> alphabet = {"a", "b", "x", "y", "é", "▁", "▁", ".", " "};
  auto rng = testing::make_rng(12);
  SpEncodeScratch scratch = sp_scratch_new();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<uint32_t> whole;
    word_initial_symbols(model, text, false, whole);
    merge_piece(model.merges, whole);
    TokenIds cut;
    encode_no_normalize(model, scratch, text, cut);
    ASSERT_EQ(ids_of(std::move(cut)), whole) << text;
  }
}

TEST(SentencePieceWords, InitialSymbolsAndByteFallback) {
  const SentencePieceBPE model = small_model({"▁", "a", "é"}, {});
  std::vector<uint32_t> symbols;
  word_initial_symbols(model, "a é\u00ff", true, symbols);
  const uint32_t space = 256, a = 257, e = 258;
  EXPECT_EQ(symbols, (std::vector<uint32_t>{a, space, e, 0xC3, 0xBF}));
  symbols.clear();
  word_initial_symbols(model, "a é", false, symbols);
  EXPECT_EQ(symbols, (std::vector<uint32_t>{a, 0x20, e}));
}

TEST(SentencePieceWords, Caches) {
  const SentencePieceBPE model = small_model({"▁", "a", "b", "ab", "▁ab"}, {{"a", "b"}, {"▁", "ab"}});
  SpEncodeScratch scratch = sp_scratch_new();
  // A fresh scratch answers no short word from its cache.
  for (size_t i = 0; i < SP_WORD_CACHE_SLOTS; i += 4099) {
    EXPECT_EQ(scratch.word_cache[i].key, (WordKey{0, 0}));
  }
  auto encode = [&](std::string_view word, bool prefix, bool space_mode) {
    TokenIds out;
    encode_word_cached(model, scratch, word, prefix, space_mode, out);
    return ids_of(std::move(out));
  };
  const std::vector<uint32_t> prefixed = encode("ab", true, true);
  EXPECT_EQ(prefixed, (std::vector<uint32_t>{260}));
  EXPECT_EQ(encode(" ab", false, true), prefixed);  // the same key
  // Space mode is part of the key: without it " " is its byte.
  EXPECT_EQ(encode(" ab", false, false), (std::vector<uint32_t>{0x20, 259}));
  EXPECT_EQ(encode(" ab", false, true), prefixed);
  // 15 bytes go to the direct cache, with the prefix 16 to the long-word map.
  const std::string fifteen(15, 'a');
  encode(fifteen, false, true);
  EXPECT_EQ(scratch.long_word_map.size(), 0u);
  encode(fifteen, true, true);
  EXPECT_EQ(scratch.long_word_map.size(), 1u);
  EXPECT_EQ(encode(fifteen, true, true), encode(fifteen, true, true));
  // Two words in one slot: the later takes the slot, the earlier comes back from the map.
  const std::vector<uint32_t> first = encode("ab", false, false);
  WordKey key{};
  std::memcpy(&key.lo, "ab", 2);
  key.hi = uint64_t(2) << 56;
  const size_t slot = size_t(((key.hi ^ key.lo) * kFibonacciMultiplier) >> 44);
  ASSERT_EQ(scratch.word_cache[slot].key, key);
  scratch.word_cache[slot].key = WordKey{1, uint64_t(9) << 56};  // another word took the slot
  EXPECT_EQ(encode("ab", false, false), first);
  EXPECT_EQ(scratch.word_cache[slot].key, key);  // written back
}

TEST(SentencePieceModel, DebugTextAndRows) {
  const SentencePieceBPE model = small_model({"a", "b", "ab"}, {{"a", "b"}, {"x", "y"}});
  EXPECT_EQ(sp_debug_text(model), "SentencePieceBPE { vocab_size: 259, merges_count: 1 }");
  ByteRow row{};
  row_add(row, 3);
  row_add(row, 200);
  const std::vector<ByteRow> rows = byte_pair_rows_new(row);
  ASSERT_EQ(rows.size(), 256u);
  for (const ByteRow& r : rows) EXPECT_EQ(r, row);
  for (const ByteRow& r : byte_pair_rows_new(ByteRow{})) EXPECT_EQ(r, ByteRow{});
}

}  // namespace
}  // namespace vornalith
