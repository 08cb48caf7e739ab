/*
 * Tests encode_text on small tokenizers built from ranks: splitting at added tokens, optional NFC
 * of plain segments, agreement of whole-text encoding with encoding pretoken by pretoken, reuse of
 * the caches, release of the scratch after long pretokens, and ignore_merges. encode wraps
 * encode_text for a std::string and copies the ids out, and bytes_of gives each byte's id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpe/added_tokens.h"
#include "bpe/encode.h"
#include "bpe/tiktoken.h"
#include "pretokenize/fast/r50k.h"
#include "test_support.h"

namespace vornalith {
namespace {

// The 256 bytes, then a few merged tokens: "ab" 256, "abc" 257, "\xc3\xa9" (é) 258.
Tokenizer small_tokenizer() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, char(b)));
  for (const char* t : {"ab", "abc", "\xc3\xa9"}) tokens.push_back(t);
  // Each token's id is its position in the list: byte b is id b, and the three merged entries are
  // 256, 257 and 258.
  auto r = build_from_ranks(std::move(tokens));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::vector<uint32_t> encode(Tokenizer& t, const std::string& text) {
  TokenIds out;
  encode_text(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return {out.begin(), out.end()};
}

std::vector<uint32_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(EncodeLoop, AddedTokens) {
  Tokenizer t = small_tokenizer();
  EXPECT_TRUE(encode(t, "").empty());
  set_added_tokens(t, {{"<|x|>", 900}});
  EXPECT_EQ(encode(t, "<|x|>"), std::vector<uint32_t>{900});
  EXPECT_EQ(encode(t, "d<|x|><|x|>d"), (std::vector<uint32_t>{'d', 900, 900, 'd'}));

  set_added_tokens(t, {{"ab", 901}, {"abc", 902}});
  // Of two added tokens starting at the same place, the longer "abc" wins; 'd' is encoded on its
  // own.
  EXPECT_EQ(encode(t, "abcd"), (std::vector<uint32_t>{902, 'd'}));
  set_added_tokens(t, {{"ab", 901}, {"bc", 903}});
  // The overlapping "ab" and "bc" are resolved leftmost first, leaving "c" to ordinary encoding.
  EXPECT_EQ(encode(t, "abc"), (std::vector<uint32_t>{901, 'c'}));
  set_added_tokens(t, {});
  // Without added tokens "abc" merges into the single entry 257.
  EXPECT_EQ(encode(t, "abc"), std::vector<uint32_t>{257});
}

TEST(EncodeLoop, NfcOfPlainSegments) {
  Tokenizer t = small_tokenizer();
  const std::string decomposed = "e\xcc\x81";  // e + U+0301
  EXPECT_EQ(encode(t, decomposed), (std::vector<uint32_t>{'e', 0xcc, 0x81}));
  t.normalize_nfc = true;
  // With NFC on, the composed bytes match entry 258.
  EXPECT_EQ(encode(t, decomposed), std::vector<uint32_t>{258});
  EXPECT_EQ(encode(t, "x\xff" + decomposed), (std::vector<uint32_t>{'x', 0xff, 'e', 0xcc, 0x81}))
      << "invalid UTF-8 is encoded unchanged";
  set_added_tokens(t, {{decomposed, 904}});
  // The added content is the decomposed form, so it is matched before normalization could turn it
  // into 258.
  EXPECT_EQ(encode(t, "a" + decomposed), (std::vector<uint32_t>{'a', 904}))
      << "added tokens are matched before normalization";
}

TEST(EncodeLoop, ChunksCachesAndLongPretokens) {
  Tokenizer t = small_tokenizer();
  std::string text;
  auto rng = testing::make_rng(3);
  const char* words[] = {"abc", " ab", " abcabc", "!!", " \n", "x", " 12", "\xc3\xa9t\xc3\xa9"};
  while (text.size() < 20000) text += words[rng() % 8];
  // Concatenated encodings of the pretokens, one at a time through another tokenizer.
  std::vector<uint32_t> want;
  Tokenizer ref = small_tokenizer();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t pos = 0; pos < text.size();) {
    // scalar_match returns the end of the pretoken that starts at pos, so want is the
    // concatenation of per-pretoken encodings.
    const size_t end = R50k::scalar_match(p, text.size(), pos);
    auto ids = encode(ref, text.substr(pos, end - pos));
    want.insert(want.end(), ids.begin(), ids.end());
    pos = end;
  }
  EXPECT_EQ(encode(t, text), want);
  const uint64_t items = t.pretoken_cache().items();
  EXPECT_EQ(encode(t, text), want) << "served from the cache the second time";
  // The second encode adds no cache items, since every pretoken was stored by the first.
  EXPECT_EQ(t.pretoken_cache().items(), items);

  const std::string sixteen = "abababababababab";  // one 16-byte letter run
  t = small_tokenizer();
  // The 16-byte run merges into eight "ab" ids and is stored in the long-pretoken map.
  EXPECT_EQ(encode(t, sixteen), std::vector<uint32_t>(8, 256));
  ASSERT_EQ(t.long_pretoken_map().size(), 1u);
  // " abab..." is its own pretoken, so the space keeps its own id before the eight merges.
  EXPECT_EQ(encode(t, "x " + sixteen), (std::vector<uint32_t>{'x', ' ', 256, 256, 256, 256, 256,
                                                              256, 256, 256}));
  EXPECT_EQ(encode(t, sixteen), std::vector<uint32_t>(8, 256));
  EXPECT_EQ(t.long_pretoken_map().size(), 2u) << "\" abab...\" is a second long pretoken";
}

// Estimates scratch from capacities: 4 bytes per entry of next, prev and piece_ids, and 8 bytes
// per heap entry.
size_t scratch_bytes(const Tokenizer& t) {
  const MergeScratch& s = t.merge_scratch;
  return 4 * (s.next.capacity() + s.prev.capacity() + t.piece_ids.capacity()) +
         8 * s.heap.capacity();
}

// Merging a pretoken of n bytes takes about 20n bytes of scratch: a long one (minified code, a
// base64 blob) gives it back when the call ends, while what the call learned stays cached.
TEST(EncodeLoop, ScratchOfALongPretokenIsReleasedAfterTheCall) {
  Tokenizer t = small_tokenizer();
  std::string run;
  while (run.size() < (size_t(2) << 20)) run += "abcab";  // one letter run of 2 MiB
  const std::vector<uint32_t> ids = encode(t, run);
  // Four arrays, each within kKeptScratchBytes, give at most four times that bound in total.
  EXPECT_LE(scratch_bytes(t), 4 * kKeptScratchBytes) << "each scratch array within the bound";
  EXPECT_LE(t.merge_scratch.heap.capacity() * 8, kKeptScratchBytes);
  EXPECT_LE(t.piece_ids.capacity() * 4, kKeptScratchBytes);
  ASSERT_EQ(t.long_pretoken_map().size(), 1u) << "the cache keeps its entry";
  EXPECT_EQ(encode(t, run), ids);

  // Scratch within the bound is kept for the next call.
  encode(t, std::string(200, 'a'));
  // A 200-byte run stays within the bound, so its scratch is kept for later calls.
  const size_t kept = scratch_bytes(t);
  EXPECT_GT(kept, 0u);
  encode(t, std::string(200, 'c'));  // another long pretoken of the same length
  // Another run of the same length reuses the kept capacity without growing it.
  EXPECT_EQ(scratch_bytes(t), kept);
}

TEST(EncodeLoop, IgnoreMergesUsesWholeVocabularyEntries) {
  Vocabulary v;
  for (int b = 0; b < 256; ++b) v.entries.push_back(make_shared_bytes(std::string(1, char(b))));
  const std::string long_entry = "abcdabcdabcdabcd";
  // No merge reaches id 256, so ordinary encoding yields the sixteen byte ids.
  v.entries.push_back(make_shared_bytes(long_entry));  // 256, reachable by no merge
  Tokenizer t = tokenizer_new({}, std::move(v), nullptr);
  EXPECT_EQ(encode(t, long_entry), bytes_of(long_entry));
  Tokenizer u = copy_with_own_caches(t);
  u.ignore_merges = true;
  // With ignore_merges set, the whole text found as one vocabulary entry is encoded as 256.
  EXPECT_EQ(encode(u, long_entry), std::vector<uint32_t>{256});
}

}  // namespace
}  // namespace vornalith
