/*
 * Checks that the batch BPE encoder gives the same ids as encoding each document alone with
 * encode_text. Helpers build a byte-level tokenizer with a few English merges, encode whole texts
 * as references, and turn split ranges into pairs that can be compared. The tests compare cut
 * points, chunk plans and batch output against those references. Batch output is checked serial
 * and parallel, with and without the VORNALITH_NO_LPT environment variable. One BpeBatchState is
 * reused across calls, including after a failure forced inside a worker, and later calls must
 * still match.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch/mod.h"
#include "bpe/added_tokens.h"
#include "bpe/encode.h"
#include "bpe/tiktoken.h"
#include "batch/cut_points.h"
#include "test_support.h"
#include "util/pool.h"

namespace vornalith {
namespace {

// Bytes plus a few English merges, so ids depend on where words are cut.
Tokenizer english_tokenizer() {
  std::vector<std::string> tokens;
  // All 256 single bytes are listed before any merge, so every byte of any text appears in the
  // vocabulary as a token of its own.
  for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, char(b)));
  // Several merges begin with a space, such as " the", " and" and " cat", so a cut placed just
  // before such a space can split what one whole encode would join.
  for (const char* t : {"th", "he", "the", " t", " the", "in", "ing", " a", "an", " an", "nd",
                        " and", "re", "er", " c", "at", " cat", "  ", "   "}) {
    tokens.push_back(t);
  }
  auto r = build_from_ranks(std::move(tokens));
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void; a failure is recorded and value() is still taken.
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::vector<uint32_t> encode(Tokenizer& t, std::string_view text) {
  TokenIds out;
  // One call over the whole text; this is the reference that split and batch results are compared
  // with.
  encode_text(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return {out.begin(), out.end()};
}

std::vector<ByteRange> split(std::string_view text, size_t piece,
                             const std::vector<std::string_view>& specials = {}) {
  // The guard is built from the added-token contents, so no cut falls strictly inside an
  // occurrence of one, as the cases below check.
  const CutGuard guard(specials);
  return split_for_parallel_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                   piece, guard);
}

// Turns ranges into (start, end) pairs, so EXPECT_EQ can compare them with a literal list and
// print them on failure.
std::vector<std::pair<size_t, size_t>> pairs(const std::vector<ByteRange>& r) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& x : r) out.emplace_back(x.start, x.end);
  return out;
}

TEST(SplitForParallelEncode, Cases) {
  using P = std::vector<std::pair<size_t, size_t>>;
  // Empty text still gives one empty range, not an empty list.
  EXPECT_EQ(pairs(split("", 4)), (P{{0, 0}}));
  // With piece 4, the space at 2 lies before the piece size and is passed over; the cut goes at
  // the space at 5, which then starts the second range.
  EXPECT_EQ(pairs(split("ab cd ef", 4)), (P{{0, 5}, {5, 8}}));
  EXPECT_EQ(pairs(split("aaab cde", 4, {"b c"})), (P{{0, 8}})) << "a token straddles the space";
  // In "aaab cde" the space is at 4 and "ab" occupies 2 to 4, ending exactly where the cut falls,
  // so the cut is kept.
  EXPECT_EQ(pairs(split("aaab cde", 4, {"ab"})), (P{{0, 4}, {4, 8}})) << "ends at the cut";
  EXPECT_EQ(pairs(split("aaab cde", 4, {" cd"})), (P{{0, 4}, {4, 8}})) << "starts at the cut";
  EXPECT_EQ(pairs(split("abcdefg ", 2)), (P{{0, 8}})) << "a space at the last position";
  // Each space here has a punctuation mark on at least one side, and even piece 1 gives no cut.
  EXPECT_EQ(pairs(split("a! !b ;c", 1)), (P{{0, 8}})) << "spaces between non-letters";
  // Each space here has a letter or digit on both sides, so with piece 1 the cuts fall before the
  // spaces at 2 and 5.
  EXPECT_EQ(pairs(split("a1 b2 c", 1)), (P{{0, 2}, {2, 5}, {5, 7}}));
  // Self-overlapping occurrences: with a longer token widening the window, a scan that resumed
  // after "x x" at 0 would miss the occurrence at 2 that straddles the space at 3.
  EXPECT_EQ(pairs(split("x x x", 3, {"x x", "q q q q q"})), (P{{0, 5}}));
}

// Random texts of letters, digits, spaces and punctuation; random added tokens with spaces,
// overlapping and self-overlapping ones included. Pieces encoded separately and joined must
// equal the whole.
TEST(SplitForParallelEncode, CutsNeverChangeIds) {
  auto rng = testing::make_rng(6);
  const std::vector<std::string> words = {"the", "cat", "and", "a", "x", "x", "ing", "7", "42",
                                          "!", "re", "b", "\xc3\xa9t\xc3\xa9", "\n", "\t"};
  for (int round = 0; round < 200; ++round) {
    Tokenizer t = english_tokenizer();
    std::vector<std::pair<std::string, uint32_t>> added;
    // Zero to three added tokens per round, so some rounds check the split with an empty guard.
    const size_t n_added = rng() % 4;
    for (size_t i = 0; i < n_added; ++i) {
      std::string tok;
      const size_t parts = 2 + rng() % 3;
      // Each token joins two to four of the first four words with single spaces, so it always
      // holds a space where a cut could fall.
      for (size_t k = 0; k < parts; ++k) tok += (k ? " " : "") + words[rng() % 4];
      if (rng() % 3 == 0) tok = rng() % 2 ? "x x" : "a x a";  // self-overlapping
      added.emplace_back(tok, 1000 + uint32_t(i));
    }
    set_added_tokens(t, added);
    std::string text;
    const size_t target = 50 + rng() % 400;
    while (text.size() < target) {
      text += words[rng() % words.size()];
      // One separator in four is doubled, giving runs of two spaces that the tokenizer has a merge
      // for.
      text += rng() % 4 ? " " : "  ";
    }
    std::vector<std::string_view> specials;
    // The guard takes the contents as stored in the tokenizer after set_added_tokens, not the
    // local list.
    for (const auto& a : t.added_tokens) specials.emplace_back(*a.content);
    // Pieces of 1 to 20 bytes force many cuts in texts of roughly 50 to 450 bytes.
    const auto ranges = split(text, 1 + rng() % 20, specials);
    std::vector<uint32_t> joined;
    for (const ByteRange& r : ranges) {
      const auto ids = encode(t, std::string_view(text).substr(r.start, r.end - r.start));
      joined.insert(joined.end(), ids.begin(), ids.end());
    }
    // ASSERT ends the test at the first mismatch and prints the text that caused it.
    ASSERT_EQ(joined, encode(t, text)) << "text: " << text;
  }
}

// The views point into docs, which must outlive the result and stay unchanged while it is used.
std::vector<DocumentView> views(const std::vector<std::string>& docs) {
  std::vector<DocumentView> v;
  for (const auto& d : docs) v.push_back({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
  return v;
}

// Rebuilds one row per document from the flat ids using row_lengths; the final check fails if the
// lengths do not add up to the whole id array.
std::vector<std::vector<uint32_t>> rows_of(const EncodedBatch& b) {
  std::vector<std::vector<uint32_t>> rows;
  size_t at = 0;
  for (uint64_t n : b.row_lengths) {
    rows.emplace_back(b.ids.begin() + at, b.ids.begin() + at + n);
    at += n;
  }
  EXPECT_EQ(at, b.ids.size());
  return rows;
}

// Builds at least size bytes from pieces that hit the merges, line feeds, runs of spaces, digits
// and non-ASCII bytes.
std::string long_text(std::mt19937_64& rng, size_t size) {
  const char* words[] = {"the", " cat", " and", " in", "g", "\n", "  ", " 42", "!", " \xc3\xa9"};
  std::string s;
  while (s.size() < size) s += words[rng() % 10];
  return s;
}

TEST(BatchEncode, ParallelEqualsSerialEqualsSingle) {
  auto rng = testing::make_rng(7);
  Tokenizer t = english_tokenizer();
  set_added_tokens(t, {{"<|end|>", 2000}, {" and the", 2001}});
  BpeBatchState state;
  std::vector<std::string> docs = {"", "the cat", ""};
  // Forty documents of up to 5000 bytes, each ending in the first added token.
  for (int i = 0; i < 40; ++i) docs.push_back(long_text(rng, rng() % 5000) + "<|end|>");
  docs.push_back(long_text(rng, 5 << 20));  // several MiB: fragmented
  docs.push_back("");
  // The tail holds the second added token, which itself contains spaces.
  docs.push_back(long_text(rng, 3 << 20) + " and the cat");
  // A separate tokenizer, so the expected ids never depend on anything the batch calls leave in t.
  Tokenizer ref = english_tokenizer();
  set_added_tokens(ref, {{"<|end|>", 2000}, {" and the", 2001}});
  std::vector<std::vector<uint32_t>> want;
  for (const auto& d : docs) want.push_back(encode(ref, d));

  // Every combination of the environment flag and serial or parallel mode must give the same rows.
  for (bool lpt : {true, false}) {
    if (lpt) {
      unsetenv("VORNALITH_NO_LPT");
    } else {
      setenv("VORNALITH_NO_LPT", "", 1);
    }
    for (bool parallel : {false, true}) {
      EncodedBatch b = batch_encode_bpe(t, state, views(docs), parallel);
      ASSERT_EQ(rows_of(b), want) << "parallel " << parallel << " lpt " << lpt;
    }
  }
  // Clears the flag, so later tests see the default.
  unsetenv("VORNALITH_NO_LPT");
  EXPECT_TRUE(state.slots_created());
  // An empty batch gives empty outputs in both modes.
  EXPECT_TRUE(batch_encode_bpe(t, state, {}, true).row_lengths.empty());
  EXPECT_TRUE(batch_encode_bpe(t, state, {}, false).ids.empty());
}

TEST(ChunkPlanning, Limits) {
  Tokenizer t = english_tokenizer();
  const uint64_t base = MIN_CHUNK_BYTES;  // small inputs: base never falls below this
  setenv("VORNALITH_NO_LPT", "", 1);
  std::string exact(2 * base, 'a'), over(2 * base + 1, 'a');
  // Spaces every 100 bytes give places to cut; without any, a long text stays one fragment, as
  // no_space shows below.
  for (size_t i = 100; i < over.size(); i += 100) exact[i] = over[i] = ' ';
  auto plan = plan_chunks(t, views({exact}));
  ASSERT_EQ(plan.chunks.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DocGroup>(plan.chunks[0])) << "long_limit itself is grouped";
  plan = plan_chunks(t, views({over}));
  ASSERT_GE(plan.chunks.size(), 2u);
  // Only the first fragment of the document is marked is_first.
  EXPECT_TRUE(std::get<Fragment>(plan.chunks[0]).is_first);
  EXPECT_FALSE(std::get<Fragment>(plan.chunks[1]).is_first);

  std::string no_space(3 * base, 'q');
  plan = plan_chunks(t, views({no_space}));
  ASSERT_EQ(plan.chunks.size(), 1u) << "no qualifying space: one whole fragment";
  EXPECT_TRUE(std::get<Fragment>(plan.chunks[0]).is_first);

  // A group closes as soon as it reaches its target exactly.
  plan = plan_chunks(t, views({std::string(base / 2, 'a'), std::string(base / 2, 'b'), "c"}));
  // The two half-base documents fill the first group and "c" goes into a second chunk.
  ASSERT_EQ(plan.chunks.size(), 2u);
  EXPECT_EQ(std::get<DocGroup>(plan.chunks[0]).documents.size(), 2u);
  unsetenv("VORNALITH_NO_LPT");
  EXPECT_TRUE(plan_chunks(t, {}).chunks.empty());
}

TEST(BatchEncode, UsableAfterAFailureInsideAWorker) {
  auto rng = testing::make_rng(8);
  Tokenizer t = english_tokenizer();
  BpeBatchState state;
  std::vector<std::string> docs;
  for (int i = 0; i < 8; ++i) docs.push_back(long_text(rng, 600000));
  Tokenizer ref = english_tokenizer();
  std::vector<std::vector<uint32_t>> want;
  for (const auto& d : docs) want.push_back(encode(ref, d));
  for (bool parallel : {true, false}) {
    // Points the hook at the first byte of the fourth document; each batch call with it set must
    // throw InternalFailure, in both modes.
    fail_encoding_at_for_tests = reinterpret_cast<const uint8_t*>(docs[3].data());
    EXPECT_THROW(batch_encode_bpe(t, state, views(docs), parallel), InternalFailure);
    // With the hook cleared, two calls in a row must match the reference, showing the shared state
    // works again after the failure.
    fail_encoding_at_for_tests = nullptr;
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(rows_of(batch_encode_bpe(t, state, views(docs), parallel)), want);
    }
  }
  // The main encoder stays marked poisoned even though the later batches succeeded.
  EXPECT_TRUE(state.main_encoder().poisoned);
}

}  // namespace
}  // namespace vornalith
