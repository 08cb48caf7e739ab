// The SentencePiece loader: byte tokens, the fields it derives (encoder, byte-fallback and ASCII
// tables, merge ranks, Metaspace settings, word split, fused code, split tables), and, on the real
// files, that the general road gives the ids of every fused code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpe/sentencepiece.h"
#include "load_tokenizer/sentencepiece.h"
#include "sp_documents.h"
#include "test_support.h"

namespace vornalith {
namespace {

// Accepted forms are "<0x", two hex digits in either case, then ">"; the X must be lower case, and
// one or four digits, a minus sign, a space or a missing bracket are all refused.
TEST(SentencePieceLoader, ByteTokens) {
  EXPECT_EQ(parse_byte_token("<0x0A>"), uint8_t(0x0A));
  EXPECT_EQ(parse_byte_token("<0x0a>"), uint8_t(0x0A));
  EXPECT_EQ(parse_byte_token("<0xfF>"), uint8_t(0xFF));
  // A '+' in front of a single hex digit is taken, so "<0x+A>" gives 0x0A.
  EXPECT_EQ(parse_byte_token("<0x+A>"), uint8_t(0x0A));
  for (const char* plain : {"<0x0G>", "<0x1234>", "<0x1>", "0x41", "<0X41>", "<0x41", "<0x+>>",
                            "<0x-1>", "<0x 1>"}) {
    EXPECT_EQ(parse_byte_token(plain), std::nullopt) << plain;
  }
}

using testing::sp_byte_document;

// On a refused load this records the failure and falls back to the byte-only document, so callers
// always get a usable model; the recursion ends only because that document loads.
SentencePieceBPE load_ok(const hf::TokenizerJson& doc) {
  Result<SentencePieceBPE> model = load_hf_sentencepiece(doc);
  EXPECT_TRUE(model) << model.error().message();
  return model ? std::move(model).value() : load_ok(sp_byte_document());
}

// A Replace normalizer with a literal pattern, held in the second slot of PatternJson with the
// first left empty.
hf::NormalizerJson replace(std::string pattern, std::string content) {
  hf::NormalizerJson n;
  n.type = "Replace";
  n.pattern = hf::PatternJson{std::nullopt, std::move(pattern)};
  n.content = std::move(content);
  return n;
}

hf::NormalizerJson prepend(std::string text) {
  hf::NormalizerJson n;
  n.type = "Prepend";
  n.prepend = std::move(text);
  return n;
}

hf::NormalizerJson sequence(std::vector<hf::NormalizerJson> members) {
  hf::NormalizerJson n;
  n.type = "Sequence";
  n.normalizers = std::move(members);
  return n;
}

// All three settings are optional so a case can leave one unset and see the loader's default.
hf::PreTokenizerJson metaspace(std::optional<bool> split, std::optional<std::string> scheme,
                               std::optional<bool> add_prefix_space = std::nullopt) {
  hf::PreTokenizerJson p;
  p.type = "Metaspace";
  p.split = split;
  p.prepend_scheme = std::move(scheme);
  p.add_prefix_space = add_prefix_space;
  return p;
}

// Byte tokens take ids 0 to 255 and the given pieces follow from 256, so "A" is 256 and "▁" is
// 257.
TEST(SentencePieceLoader, PlainTokensWinTheEncoderOverByteTokens) {
  const SentencePieceBPE model = load_ok(sp_byte_document({"A", "▁"}));
  const uint32_t plain = 256;
  EXPECT_EQ(model.vocab.at(0x41), "A");
  EXPECT_EQ(model.vocab.at(plain), "A");
  EXPECT_EQ(*model.encoder.find("A"), plain);
  // Byte fallback still uses the byte token, while the encoder and the ASCII table prefer the
  // plain token.
  EXPECT_EQ(model.byte_fallback_ids[0x41].present, 1u);
  EXPECT_EQ(model.byte_fallback_ids[0x41].id, 0x41u);
  EXPECT_EQ(model.ascii_ids[0x41].id, plain);
  EXPECT_EQ(model.ascii_ids[0x42].id, 0x42u);  // no plain "B": its byte token
  // With a plain "▁" in the vocabulary a space costs one id.
  EXPECT_EQ(model.space_ids, std::vector<uint32_t>{257});
}

TEST(SentencePieceLoader, SpaceIdsFromByteTokens) {
  const SentencePieceBPE model = load_ok(sp_byte_document({"a"}));
  // Without a plain "▁", a space falls back to the byte tokens of its UTF-8 form E2 96 81.
  EXPECT_EQ(model.space_ids, (std::vector<uint32_t>{0xE2, 0x96, 0x81}));
}

TEST(SentencePieceLoader, MergeRanksAreListPlaces) {
  hf::TokenizerJson doc = sp_byte_document({"a", "b", "ab", "c", "d", "cd"});
  // Ids are a=256, b=257, ab=258, c=259, d=260, cd=261; the repeated pair, the pair of unknown
  // tokens and the pair of byte-token names make no entry, but each still uses up a rank.
  doc.model.merges = {{"a", "b"}, {"a", "b"}, {"x", "y"}, {"c", "d"}, {"<0x61>", "<0x62>"}};
  const SentencePieceBPE model = load_ok(doc);
  ASSERT_EQ(model.merges.size(), 2u);
  EXPECT_EQ(model.merges.at(pair_key(256, 257)).rank, 0u);
  EXPECT_EQ(model.merges.at(pair_key(256, 257)).merged, 258u);
  // c d keeps rank 3, its place in the list, not 1, its place among the kept merges.
  EXPECT_EQ(model.merges.at(pair_key(259, 260)).rank, 3u);
}

// One loader input with the Metaspace, word-split and fused-normalizer codes it must produce.
struct Shape {
  const char* name;
  std::optional<hf::NormalizerJson> normalizer;
  std::optional<hf::PreTokenizerJson> pre_tokenizer;
  std::vector<std::string> pieces;
  uint8_t metaspace_split, word_split, fused;
};

TEST(SentencePieceLoader, DerivedSettings) {
  const std::vector<std::string> plain = {"▁a", "▁▁", "a"};
  const hf::NormalizerJson to_metaspace = replace(" ", "▁");
  // Prepend "▁" then replace spaces with "▁".
  const hf::NormalizerJson llama = sequence({prepend("▁"), replace(" ", "▁")});
  const std::vector<Shape> shapes = {
      {"nothing", std::nullopt, std::nullopt, plain, kNoMetaspace, kSplitBeforeRuns, kGeneralRoad},
      {"replace alone", to_metaspace, std::nullopt, plain, kNoMetaspace, kSplitBeforeRuns, 0},
      {"metaspace defaults", std::nullopt, metaspace(std::nullopt, std::nullopt), plain,
       kMetaspaceSplit, kSplitBeforeEach, 2},
      {"metaspace first", std::nullopt, metaspace(false, "first"), plain, kMetaspaceNoSplit,
       kSplitBeforeRuns, 3},
      {"metaspace never", std::nullopt, metaspace(false, std::nullopt, false), plain,
       kMetaspaceNoSplit, kSplitBeforeRuns, 0},
      {"metaspace and replace", to_metaspace, metaspace(false, "always"), plain, kMetaspaceNoSplit,
       kSplitBeforeRuns, 2},
      {"prepend and replace", llama, std::nullopt, plain, kNoMetaspace, kSplitBeforeRuns, 1},
      {"prepend, replace, splitting metaspace", llama, metaspace(true, "always"), plain,
       kMetaspaceSplit, kSplitBeforeEach, kGeneralRoad},
      {"prepend of another text", sequence({prepend("_"), replace(" ", "▁")}), std::nullopt, plain,
       kNoMetaspace, kSplitBeforeRuns, kGeneralRoad},
      {"a token with ▁ inside", llama, std::nullopt, {"a▁b"}, kNoMetaspace, kNoWordSplit,
       kGeneralRoad},
      {"▁ inside with a splitting metaspace", std::nullopt, metaspace(true, "always"), {"a▁b"},
       kMetaspaceSplit, kSplitBeforeEach, 2},
  };
  for (const Shape& s : shapes) {
    // Names the shape in any failure report, since all shapes share these assertions.
    SCOPED_TRACE(s.name);
    hf::TokenizerJson doc = sp_byte_document(s.pieces);
    doc.normalizer = s.normalizer;
    doc.pre_tokenizer = s.pre_tokenizer;
    const SentencePieceBPE model = load_ok(doc);
    EXPECT_EQ(model.metaspace_split, s.metaspace_split);
    EXPECT_EQ(model.word_split, s.word_split);
    EXPECT_EQ(model.fused_normalizer, s.fused);
  }
}

TEST(SentencePieceLoader, CutsBeforeMetaspaceOnlyWithFewBlockersAndPlainMerges) {
  // Tokens hold "▁" inside, which turns word split off; the bytes right before a "▁", not counting
  // "▁" itself, are a, c and d.
  const SentencePieceBPE few = load_ok(sp_byte_document({"a▁b", "c▁", "▁▁", "▁d▁▁"}));
  EXPECT_EQ(few.word_split, kNoWordSplit);
  EXPECT_TRUE(few.cut_before_metaspace);
  EXPECT_EQ(few.metaspace_cut_blockers, (std::vector<uint32_t>{'a', 'c', 'd'}));

  std::vector<std::string> many;
  // 65 distinct code points, each right before "▁", give 65 blockers, which is enough to turn the
  // cut off.
  for (int c = 0; c < 65; ++c) {  // U+4E00 onwards, each right before "▁"
    const uint32_t cp = 0x4E00 + uint32_t(c);
    // Three-byte UTF-8 for a code point in U+0800..U+FFFF: the top four bits, then two groups of
    // six.
    const char utf8[] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                         char(0x80 | (cp & 0x3F)), 0};
    many.push_back(std::string(utf8) + "▁");
  }
  EXPECT_FALSE(load_ok(sp_byte_document(many)).cut_before_metaspace);

  hf::TokenizerJson byte_merge = sp_byte_document({"a▁b", "ab"});
  // A merge that names a byte token also turns the cut off, even though the blockers are few.
  byte_merge.model.merges = {{"<0x61>", "b"}};
  EXPECT_FALSE(load_ok(byte_merge).cut_before_metaspace);
}

TEST(SentencePieceLoader, NormalizedAddedTokens) {
  hf::TokenizerJson doc = sp_byte_document({"a"});
  doc.normalizer = replace(" ", "▁");
  // This token is marked for normalizing, so its content passes through the Replace and becomes
  // "a▁b".
  doc.added_tokens.push_back(hf::AddedToken{300, "a b", false, false, true, true});
  doc.added_tokens.push_back(hf::AddedToken{5, "<raw>", true, true, false, false});
  const SentencePieceBPE model = load_ok(doc);
  // Having a normalized added token sends this load down the general road.
  EXPECT_EQ(model.fused_normalizer, kGeneralRoad);
  ASSERT_EQ(model.normalized_added_tokens.size(), 1u);
  EXPECT_EQ(model.normalized_added_tokens[0].content, "a▁b");
  EXPECT_TRUE(model.normalized_added_tokens[0].rstrip);
  ASSERT_EQ(model.added_tokens.size(), 1u);
  EXPECT_TRUE(model.added_tokens[0].lstrip);
  // The slot of an id beyond the vocabulary takes the raw content; a taken slot keeps its bytes.
  EXPECT_EQ(model.vocab.size(), 301u);
  EXPECT_EQ(model.vocab.at(300), "a b");
  EXPECT_EQ(model.vocab.at(5), "\x05");
  // Added content stays out of the encoder, so plain encoding never yields id 300.
  EXPECT_EQ(model.encoder.find("a b"), nullptr);
}

TEST(SentencePieceLoader, SplitTables) {
  // Row "." leaves out exactly the bytes that stand right before "." in some token.
  std::vector<std::string> pieces;
  // Pieces from "\x01." to "\x7f.", so every ASCII byte but NUL stands before '.' in some token.
  for (int p = 1; p < 128; ++p) pieces.push_back(std::string(1, char(p)) + ".");
  pieces.push_back("é.");  // 0xA9 before "."
  hf::TokenizerJson doc = sp_byte_document(pieces);
  const SentencePieceBPE model = load_ok(doc);
  EXPECT_EQ(model.split_bytes[0], '.');
  for (int p = 0; p < 256; ++p) {
    const bool before_dot = (p >= 1 && p < 128) || p == 0xA9;
    // The row holds a byte only where no token has that byte right before '.': NUL, and 0x80 to
    // 0xFF except 0xA9.
    EXPECT_EQ(row_has(model.split_rows['.'], uint8_t(p)), !before_dot) << p;
  }
  EXPECT_EQ(model.split_bytes[1], ',');
  EXPECT_TRUE(row_has(model.split_rows[','], 'a'));
  EXPECT_EQ(model.split_rows['a'], ByteRow{});  // not a split byte
  // No token holds a pair ending in "?": its row holds every byte.
  EXPECT_EQ(model.split_bytes[7], '?');
  for (int p = 0; p < 256; ++p) EXPECT_TRUE(row_has(model.split_rows['?'], uint8_t(p)));

  // A token with "▁" inside turns word split off, and then every split table stays zeroed.
  hf::TokenizerJson whole = sp_byte_document({"a▁b", "a", "."});
  const SentencePieceBPE merged_whole = load_ok(whole);
  EXPECT_EQ(merged_whole.word_split, kNoWordSplit);
  EXPECT_EQ(merged_whole.split_bytes, (std::array<uint8_t, 8>{}));
  for (const ByteRow& row : merged_whole.split_rows) EXPECT_EQ(row, ByteRow{});
}

TEST(SentencePieceLoader, FailedLoadsLeaveNothingBehind) {
  // Refusals at every stage, after tables and steps were built; the sanitizer build checks that
  // nothing leaks.
  hf::TokenizerJson doc = sp_byte_document({"a"});
  // The merge of "a" with itself names a token with no merged result in the vocabulary.
  doc.model.merges = {{"a", "a"}};
  hf::NormalizerJson nfc;
  nfc.type = "NFC";
  doc.normalizer = sequence({prepend("▁"), nfc});
  // An NFC after the Prepend is refused even though other tables were already built.
  EXPECT_FALSE(load_hf_sentencepiece(doc));
  doc.normalizer = sequence({prepend("▁")});
  // An unknown prepend_scheme is refused.
  doc.pre_tokenizer = metaspace(true, "sometimes");
  EXPECT_FALSE(load_hf_sentencepiece(doc));
  // Removing the byte token for a space is refused.
  doc.model.vocab.erase("<0x20>");
  EXPECT_FALSE(load_hf_sentencepiece(doc));
}

// ---- The real files: the general road gives the ids of every fused code -----------------------

std::optional<hf::TokenizerJson> real_document(const std::string& name) {
  // A missing data file gives nullopt without a failure; the caller decides whether to skip or
  // fail.
  auto text = testing::load_data("hf/" + name);
  if (!text) return std::nullopt;
  auto parsed = hf::parse_tokenizer_json(*text);
  if (parsed.index() != 0) {
    // A file that exists but does not parse is a failure.
    ADD_FAILURE() << std::get<1>(parsed).display();
    return std::nullopt;
  }
  return std::get<0>(std::move(parsed));
}

std::vector<uint32_t> encode(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                             std::string_view text) {
  // The scratch is reused across calls, so each line also checks that no state leaks from one
  // encode into the next.
  TokenIds out;
  encode_with_added_tokens(model, scratch, text, out);
  return {out.begin(), out.end()};
}

TEST(SentencePieceLoader, TheGeneralRoadGivesTheIdsOfEveryFusedCode) {
  std::optional<hf::TokenizerJson> phi3 = real_document("phi3_mini_tokenizer.json");
  VORNALITH_DATA_OR_SKIP(corpus, "text/mixed_multilingual_sample.txt");
  ASSERT_TRUE(phi3);
  // Adds runs of spaces, a tab, "▁" already in the text and punctuation, the cases where the fused
  // codes differ most.
  corpus += "  a  b\t c \n▁x ▁▁y . , \" ) ; : ! ? a.b a, b";

  struct Variant {
    const char* name;
    std::optional<hf::NormalizerJson> normalizer;
    std::optional<hf::PreTokenizerJson> pre_tokenizer;
    uint8_t code;
  };
  // Each variant pairs a normalizer and pre-tokenizer setup with the fused code the loader must
  // choose for it.
  const std::vector<Variant> variants = {
      {"as it is", phi3->normalizer, std::nullopt, 1},
      {"replace alone", replace(" ", "▁"), std::nullopt, 0},
      {"metaspace never", std::nullopt, metaspace(false, "never"), 0},
      {"metaspace always", std::nullopt, metaspace(false, "always"), 2},
      {"metaspace always, split", std::nullopt, metaspace(true, "always"), 2},
      {"metaspace first", std::nullopt, metaspace(false, "first"), 3},
      {"metaspace first, split", replace(" ", "▁"), metaspace(true, "first"), 3},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    hf::TokenizerJson doc = *phi3;
    doc.normalizer = v.normalizer;
    doc.pre_tokenizer = v.pre_tokenizer;
    const SentencePieceBPE fused = load_ok(doc);
    ASSERT_EQ(fused.fused_normalizer, v.code);
    // The same document loaded again with its code forced to the general road serves as the
    // reference.
    SentencePieceBPE general = load_ok(doc);
    general.fused_normalizer = kGeneralRoad;
    // Each model gets its own scratch so neither reuses the other's buffers.
    SpEncodeScratch a = sp_scratch_new(), b = sp_scratch_new();
    size_t start = 0;
    while (start < corpus.size()) {
      size_t end = corpus.find('\n', start);
      // Each line keeps its newline; the last line may have none.
      end = end == std::string::npos ? corpus.size() : end + 1;
      const std::string_view line = std::string_view(corpus).substr(start, end - start);
      ASSERT_EQ(encode(fused, a, line), encode(general, b, line)) << line;
      start = end;
    }
    // The whole corpus in one call checks that results across line breaks agree as well.
    EXPECT_EQ(encode(fused, a, corpus), encode(general, b, corpus));
  }
}

}  // namespace
}  // namespace vornalith
