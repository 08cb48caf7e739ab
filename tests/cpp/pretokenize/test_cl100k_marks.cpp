// Kind 3 (letters and marks): the scalar matcher against the `regex` module running the kind's
// pattern; the block builders (AVX2 and AVX-512 alike) on hand-made blocks and, at every offset,
// against the starts that scalar matching finds; every path of the fill against the scalar fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using namespace vornalith::testing;
using Checks = KindChecks<Cl100kMarks>;

// The kind number handed to the piece-case and oracle checks, so that the scalar matcher and the
// `regex` side run the same kind's pattern.
constexpr int kKind = 3;
// Every bit of a 64-byte block set; in the edge cases it is the undecided mask when the builder
// gives no answer for any byte of the block.
constexpr uint64_t kAllBits = ~uint64_t(0);

TEST(Cl100kMarksScalar, Cases) {
  const std::string acute = "\xcc\x81", grave = "\xcc\x80", e_acute = "\xc3\xa9";
  const std::string nbsp = "\xc2\xa0", ideographic_space = "\xe3\x80\x80", long_s = "\xc5\xbf";
  // Each case pairs an input text with the pieces the scalar matcher must produce, in order and
  // covering the whole input.
  const std::vector<PieceCase> cases = {
      // Marks inside, before and after words.
      {acute + "abc", {acute + "abc"}},
      {acute, {acute}},
      {" " + acute, {" " + acute}},
      {"  " + acute, {" ", " " + acute}},
      {"!" + acute + "x", {"!" + acute + "x"}},
      {"!!" + acute, {"!!", acute}},
      {"1" + acute, {"1", acute}},
      {"\xc2\xbd" + acute, {"\xc2\xbd", acute}},
      {"a" + acute + "b" + grave, {"a" + acute + "b" + grave}},
      {e_acute + e_acute + e_acute + e_acute + e_acute,
       {e_acute + e_acute + e_acute + e_acute + e_acute}},
      {"\t" + acute, {"\t" + acute}},
      {"\n" + acute, {"\n", acute}},
      // The apostrophe: contractions where a pretoken starts at it, else a prefix or punctuation.
      {"'" + e_acute + "a", {"'" + e_acute + "a"}},
      {"'" + long_s + "a", {"'" + long_s, "a"}},
      {"'" + acute, {"'" + acute}},
      {"'" + ideographic_space + "x", {"'", ideographic_space + "x"}},
      {"it's", {"it", "'s"}},
      {"'S'T'D'M'LL'Ll'lL'RE'Ve", {"'S", "'T", "'D", "'M", "'LL", "'Ll", "'lL", "'RE", "'Ve"}},
      {" 's", {" '", "s"}},
      {"''s", {"''", "s"}},
      {"!'s", {"!'", "s"}},
      {"'sa", {"'s", "a"}},
      {"'rex", {"'re", "x"}},
      {"'lx", {"'lx"}},
      {"'l", {"'l"}},
      {"'", {"'"}},
      {"'\n", {"'\n"}},
      // Whitespace with CR and LF.
      {"x \r\n ", {"x", " \r\n", " "}},
      {"!\r\n\r\n x", {"!\r\n\r\n", " x"}},
      {"\n\n  x", {"\n\n", " ", " x"}},
      {"\n abc", {"\n", " abc"}},
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"a\n\tb", {"a", "\n", "\tb"}},
      // Whitespace before other things.
      {"  1", {" ", " ", "1"}},
      {"  !", {" ", " !"}},
      {"\t!", {"\t", "!"}},
      {" \xc2\xbd", {" ", "\xc2\xbd"}},
      {nbsp + "a", {nbsp + "a"}},
      {nbsp + nbsp + "a", {nbsp, nbsp + "a"}},
      {"\u0085\u0085a", {"\u0085", "\u0085a"}},
      {ideographic_space + ideographic_space + "a", {ideographic_space, ideographic_space + "a"}},
      {"\u2028\u2028a", {"\u2028", "\u2028a"}},
      {"x   ", {"x", "   "}},
      {"x ", {"x", " "}},
      {"\x1c\x1dx", {"\x1c\x1d", "x"}},
      // Numbers: one pretoken per character.
      {"123", {"1", "2", "3"}},
      {"\xd9\xa3\xd9\xa4", {"\xd9\xa3", "\xd9\xa4"}},
      {"a1b", {"a", "1", "b"}},
      // Letter runs across the eight-byte scan.
      {"abcdefg" + e_acute, {"abcdefg" + e_acute}},
      {"abcdefgh" + acute, {"abcdefgh" + acute}},
      {"abcdefghi" + e_acute + "x", {"abcdefghi" + e_acute + "x"}},
      {"ABCDEFGHijklmnop" + e_acute, {"ABCDEFGHijklmnop" + e_acute}},
      {"abcdefghijklmnopq", {"abcdefghijklmnopq"}},
      {"abcdefghijk@x", {"abcdefghijk", "@x"}},
      {"abcdefghijk[x", {"abcdefghijk", "[x"}},
      {"abcdefghijk`x", {"abcdefghijk", "`x"}},
      {"abcdefghijk{x", {"abcdefghijk", "{x"}},
      // A sequence cut off by the end of the text is one other character.
      {"ab\xe6\x96", {"ab", "\xe6\x96"}},
  };
  // Runs every case through the checks under kind kKind, so one table serves this kind only.
  Checks::expect_piece_cases(cases, kKind);
}

// Letter runs of 1 to 18 bytes pass the eight-byte scan boundary at 8 and 16, so each length
// checks where that scan hands over to the byte-wise tail.
TEST(Cl100kMarksScalar, RunsOfEveryLengthAroundTheWordScan) {
  for (size_t n = 1; n <= 18; ++n) {
    // Each tail either continues the letter run or ends it right after the n letters.
    for (const std::string tail : {"", "\xc3\xa9", "\xcc\x81", "!", " x", "1"}) {
      const std::string text = std::string(n, 'w') + tail;
      const auto got = Checks::scalar_pieces(text);
      ASSERT_FALSE(got.empty());
      // An empty tail, or one whose first byte is at least 0x80 (the letter or the combining mark
      // here), keeps the whole text as the first piece. The ASCII tails end it at n letters. For
      // example, n = 9 with "!" gives a first piece of nine 'w'.
      const bool continues = tail.empty() || uint8_t(tail[0]) >= 0x80;
      EXPECT_EQ(got[0], continues ? text : std::string(n, 'w')) << ::testing::PrintToString(text);
    }
  }
}

// The oracle over random text and over the lines and whole texts of a sample of the corpora
// (tools/check_pretokens.py compares all of them).
TEST(Cl100kMarksScalar, RegexOracle) {
  ORACLE_OR_SKIP();
  // A fixed seed keeps the random texts the same on every run, so a disagreement can be
  // reproduced.
  auto rng = make_rng(31);
  std::vector<std::string> texts;
  for (int round = 0; round < 200; ++round) {
    // Lengths are 1 + rng() % 400, that is 1 to 400, so no text is empty.
    texts.push_back(random_unicode_text(rng, 1 + rng() % 400));
  }
  for (int round = 0; round < 4; ++round) texts.push_back(random_unicode_text(rng, 30000));
  Checks::expect_oracle_agrees(kKind, "random text", texts);
  for (const char* name : {"text/mixed_multilingual_sample.txt", "text/ar_pud_sentences_ud.txt",
                           "text/ja_gsd_sentences_ud.txt", "text/hi_pud_sentences_ud.txt.xz",
                           "text/th_pud_sentences_ud.txt.xz"}) {
    VORNALITH_DATA_OR_SKIP(text, name);
    // Each line is checked alone and then the whole text is appended as one more document, so both
    // line-local matching and matching across newlines are compared.
    std::vector<std::string> docs = lines_of(text);
    docs.push_back(text);
    Checks::expect_oracle_agrees(kKind, name, docs);
  }
}

// ---------------------------------------------------------------------------------------------
// The builders on hand-made blocks.

class Cl100kMarksBuilder : public BuilderTest {
 protected:
  // Wraps the text in an ExactText and asks the builder picked by the test parameter for the
  // boundaries of the 64-byte block at offset p.
  BlockBoundaries build(const std::string& text, size_t p) const {
    const ExactText t(text);
    return Checks::build(GetParam(), t.data(), t.size(), p);
  }
};

// The block at 64 holds `shown`, then spaces, and ends in a full stop; `before` stands right
// before it, after filler letters, and letters follow the block.
std::string shown_block(const std::string& before, const std::string& shown) {
  // Filler letters let `before` end exactly at byte 64. This requires `before` to be at most 64
  // bytes.
  std::string s(64 - before.size(), 'q');
  s += before + shown;
  // `shown` must end before byte 127, so at least one space separates it from the full stop at
  // byte 127, the last byte of the block at 64.
  EXPECT_LT(s.size(), 128u);
  // Pads with spaces to 127 bytes, then adds the full stop and 70 letters. This leaves at least 70
  // bytes after byte 64 for the builder to read.
  s.resize(127, ' ');
  return s + "." + std::string(70, 'z');
}

// Starts and undecided are offsets inside `shown`, counted from byte 64. For example, "it's "
// expects starts {0, 2, 4}: "it", then "'s", then the space run.
TEST_P(Cl100kMarksBuilder, StartsOfShownTexts) {
  struct Case {
    std::string before;
    std::string shown;
    std::vector<unsigned> starts;
    std::vector<unsigned> undecided;
  };
  const std::string acute = "\xcc\x81", e_acute = "\xc3\xa9", nbsp = "\xc2\xa0";
  const std::string ideographic_space = "\xe3\x80\x80", inverted_question = "\xc2\xbf";
  const std::vector<Case> cases = {
      // ASCII blocks.
      {"\n", "it's ", {0, 2, 4}, {}},
      {"\n", "it'LL ", {0, 2, 5}, {}},
      {"\n", "it'lx ", {0, 2, 5}, {}},
      {"\n", "'s's ", {0, 2, 4}, {}},
      {"\n", "''s ", {0, 2, 3}, {}},
      {"\n", "x 's ", {0, 1, 3, 4}, {}},
      {" ", "'s ", {1, 2}, {}},
      {"\n", "a!b ", {0, 1, 3}, {}},
      {"\n", "a!!b ", {0, 1, 3, 4}, {}},
      {"\n", "a !b ", {0, 1, 3, 4}, {}},
      {"x!", "abc ", {3}, {}},
      {" !", "abc ", {0, 3}, {}},
      {" ", "abc ", {3}, {}},
      {"\t", "abc ", {3}, {}},
      {"x", "abc ", {3}, {}},
      {"1", "abc ", {0, 3}, {}},
      {"\n", "abc ", {0, 3}, {}},
      {"!", "\n\nb ", {2, 3}, {}},
      {"\n", "a \n  b ", {0, 1, 3, 4, 6}, {}},
      {"\n", "a\t\tb ", {0, 1, 2, 4}, {}},
      {"\n", "a\n\tb ", {0, 1, 2, 4}, {}},
      {"\n", "!\n\nb ", {0, 3, 4}, {}},
      {"\n", "!\n \nb ", {0, 2, 4, 5}, {}},
      {"\n", "123 ", {0, 1, 2, 3}, {}},
      {"\n", "\034\035a ", {0, 2, 3}, {}},
      // Non-ASCII blocks and blocks after non-ASCII bytes.
      {"\n", e_acute + "abc ", {0, 5}, {}},
      {"e", acute + "abc ", {5}, {}},
      {"\n", " " + acute + " ", {0, 3}, {}},
      {"\n", "!" + acute + " ", {0, 3}, {}},
      {"\n", "!!" + acute + " ", {0, 2, 4}, {}},
      {"\n", "1" + acute + " ", {0, 1, 3}, {}},
      {"\n", "\n" + acute + " ", {0, 1, 3}, {}},
      {"\n", nbsp + acute + " ", {0, 4}, {}},
      {"\n", acute + acute + " ", {0, 4}, {}},
      {"\n", "ab \xd9\xa3 c ", {0, 7}, {2, 3, 4, 5}},
      {"\n", "a\xc2\xb2 ", {}, {0, 1, 2, 3}},
      {"\xe4", std::string("\xb8\xad") + "a ", {3}, {}},
      {ideographic_space, "abc ", {3}, {}},
      {"\xe2\x80\xa8", "abc ", {3}, {}},
      {"\xc2", std::string("\xa0") + "abc ", {4}, {0, 1}},
      {"\n", "'\xc5\xbfx ", {4}, {0, 1, 2}},
      {"\n", "x'" + e_acute + " ", {0, 4}, {1, 2, 3}},
      {inverted_question + "!", "abc ", {0, 3}, {}},
      {e_acute + "!", "abc ", {3}, {}},
      {inverted_question, "abc ", {3}, {}},
      {inverted_question, "\n\nabc ", {2, 5}, {}},
      {"\n", inverted_question + "\n\nb ", {0, 4, 5}, {}},
      {"\n", "a" + ideographic_space + ideographic_space + "b ", {0, 1, 4, 8}, {}},
      {"\n",
       "a" + ideographic_space + "\n" + ideographic_space + ideographic_space + "b ",
       {0, 1, 5, 8, 12},
       {}},
      {"\n", inverted_question + inverted_question + "b ", {0, 4, 5}, {}},
      {"\n", " " + inverted_question + "b ", {0, 3, 4}, {}},
      {"\n", "x" + inverted_question + "b ", {0, 1, 4}, {}},
  };
  for (const Case& c : cases) {
    const BlockBoundaries bb = build(shown_block(c.before, c.shown), 64);
    // Masks both results to the bytes of `shown`, so the padding spaces and the full stop are not
    // compared. For "it's ", size 5 gives the mask 0x1f.
    const uint64_t shown = engine::bits_below(unsigned(c.shown.size()));
    const std::string where =
        ::testing::PrintToString(c.before) + " then " + ::testing::PrintToString(c.shown);
    // Hex strings make a mismatch readable as bit patterns, with the inputs printed alongside.
    EXPECT_EQ(hex(bb.starts & shown), hex(bits(c.starts))) << where;
    EXPECT_EQ(hex(bb.undecided & shown), hex(bits(c.undecided))) << where;
  }
}

// These cases compare the full 64-bit masks, including the bits of the last bytes that depend on
// what follows the block.
TEST_P(Cl100kMarksBuilder, BlockEdges) {
  struct Case {
    std::string name;
    std::string text;
    size_t p;
    uint64_t starts;
    uint64_t undecided;
  };
  // Filler lengths of 60 to 63 put the bytes under test at the end of the block at 0.
  const std::string q60(60, 'q'), q61(61, 'q'), q62(62, 'q'), q63(63, 'q');
  const std::string tail(70, 'z'), spaces64(64, ' ');
  // The first two cases fix the builder's reach. With 69 bytes from the block start the whole
  // block is undecided; with 70 bytes the builder decides it and only byte 0 starts a pretoken.
  const std::vector<Case> cases = {
      {"69 bytes from the block start", std::string(69, 'a'), 0, 0, kAllBits},
      {"70 bytes from the block start", std::string(70, 'a'), 0, bits({0}), 0},
      {"69 bytes from a later block", std::string(133, 'a'), 64, 0, kAllBits},
      {"spaces followed by a space", spaces64 + " " + tail, 0, 0, kAllBits},
      {"spaces after a letter, before a letter", q63 + "x" + spaces64 + "a" + tail, 64,
       bits({0, 63}), 0},
      {"spaces after LF, before a letter", q63 + "\n" + spaces64 + "a" + tail, 64, bits({63}), 0},
      {"two spaces before a space", q60 + "..  " + " " + tail, 0, bits({0, 60}), bits({62, 63})},
      {"two spaces before LF", q60 + "..  " + "\n" + tail, 0, bits({0, 60}), bits({62, 63})},
      {"two spaces before NBSP", q60 + "..  " + "\xc2\xa0" + tail, 0, bits({0, 60}),
       bits({62, 63})},
      {"two spaces before U+3000", q60 + "..  " + "\xe3\x80\x80" + tail, 0, bits({0, 60}),
       bits({62, 63})},
      {"two spaces before a letter", q60 + "..  " + "a" + tail, 0, bits({0, 60, 62, 63}), 0},
      {"two spaces before a non-ASCII letter", q60 + "..  " + "\xc3\xa9" + tail, 0,
       bits({0, 60, 62, 63}), 0},
      {"a letter, LF and two spaces before LF", q61 + "\n  " + "\n" + tail, 0, bits({0}),
       bits({61, 62, 63})},
      {"a full stop, LF and two spaces before LF", q60 + ".\n  " + "\n" + tail, 0, bits({0, 60}),
       bits({62, 63})},
      {"a punctuation tail before a space", q61 + ".\n\n" + " " + tail, 0, bits({0, 61}),
       bits({63})},
      {"a punctuation tail before a letter", q61 + ".\n\n" + "a" + tail, 0, bits({0, 61}), 0},
      {"after a punctuation tail", q61 + ".\n\n" + "a" + tail, 64, bits({0}), 0},
      {"an apostrophe at 61", q61 + "'s" + tail, 0, bits({0}), bits({61, 62, 63})},
      {"an apostrophe at 62", q62 + "'s" + tail, 0, bits({0}), bits({62, 63})},
      {"an apostrophe at 63", q63 + "'s" + tail, 0, bits({0}), bits({63})},
      {"a contraction ending at the block end", std::string(59, 'q') + "x'll." + tail, 0,
       bits({0, 60, 63}), 0},
      {"NBSP at the block end after two spaces", q60 + "  \xc2\xa0" + "a" + tail, 0,
       bits({0, 60, 62}), 0},
      {"a number at 62 before a non-ASCII byte", q62 + "\xc2\xb2" + "\xc3\xa9" + tail, 0, bits({0}),
       bits({61, 62, 63})},
      {"a stray byte at 63 before a non-ASCII byte", q63 + "\x80" + "\xc3\xa9" + tail, 0, bits({0}),
       bits({62, 63})},
      {"a stray continuation byte", std::string(30, 'a') + "\x80" + std::string(60, 'a'), 0,
       bits({0}), bits({29, 30, 31})},
  };
  // Each case builds a single block at its own offset p and checks starts and undecided
  // separately.
  for (const Case& c : cases) {
    const BlockBoundaries got = build(c.text, c.p);
    EXPECT_EQ(hex(got.starts), hex(c.starts)) << c.name;
    EXPECT_EQ(hex(got.undecided), hex(c.undecided)) << c.name;
  }
}

// Instantiates every parameterized builder test above once for each builder under test.
INSTANTIATE_BUILDER_TESTS(Cl100kMarksBuilder);

// ---------------------------------------------------------------------------------------------
// The builders on whole texts, at every offset.

TEST(Cl100kMarksBlocks, EveryOffsetOfTheCorpora) {
  // These tests need the vector builders, so they are skipped where that bundle is absent.
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, [](const std::string& name, const std::string& text) {
    // Corpora must be valid UTF-8; random bytes are tested separately below.
    EXPECT_TRUE(valid_utf8(text)) << name;
    // Checks the builders at every offset of the corpus text against the starts that scalar
    // matching finds.
    Checks::check_every_offset(name, text);
  });
}

TEST(Cl100kMarksBlocks, EveryOffsetOfRandomText) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  // Seed 32 is distinct from the other tests' seeds, so each test gets its own reproducible
  // stream.
  auto rng = make_rng(32);
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_unicode_text(rng, 20000);
    ASSERT_TRUE(valid_utf8(text));
    Checks::check_every_offset("random text " + std::to_string(round), text);
  }
}

TEST(Cl100kMarksBlocks, EveryOffsetOfRandomBytes) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(33);
  for (int round = 0; round < 40; ++round) {
    // Random bytes include stray continuation bytes and cut-off sequences, so the builders are
    // checked on input that is not UTF-8.
    Checks::check_every_offset("random bytes " + std::to_string(round), random_bytes(rng, 20000));
  }
  // A text of continuation bytes only has no lead byte anywhere, an edge case for any builder that
  // looks back for a character start.
  Checks::check_every_offset("continuation bytes",
                             std::string(5000, '\x80') + std::string(5000, '\xbf'));
}

// Runs of whitespace, newlines, digits, apostrophes, marks and multi-byte characters that start
// near a block edge, after and before characters of every class.
std::vector<std::string> edge_texts() {
  // Runs start at bytes 120 to 135, which spans the edge at 128 between the blocks at 64 and 128.
  // Each run is repeated up to three times and placed after each prefix and before each follower.
  return block_edge_texts({
      .first_at = 64 + 56,
      .last_at = 64 + 71,
      .prefixes = {"a", " ", "1", "!", "\n", "\xc3\xa9", "\xe3\x80\x80", "\xc2\xbf"},
      .runs = {" ", "\t", "\n", "\r\n", "7", "'", "'s", "'ll", "'\xc5\xbf", "\xc2\xa0",
               "\xe3\x80\x80", "\xe2\x80\xa8", "\xc2\x85", " \xc2\xa0", "!", "!\n", "\xcc\x81",
               "\xd9\xa3", "\xf0\x9f\x98\x80"},
      .max_repeat = 3,
      .followers = {"b", " b", "1", "!", "\xc2\xa0x", "\xe3\x80\x80x", "'s", "\n", "\xc3\xa9",
                    "'ve", "\xcc\x81", "\xd9\xa3", " \n"},
      .tails = {kEdgeFiller + kEdgeFiller + kEdgeFiller},
  });
}

TEST(Cl100kMarksBlocks, RunsAtBlockEdges) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  // The edge texts are built once and then used for both the offset checks and the fill
  // comparison.
  const auto texts = edge_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    Checks::check_every_offset("edge text " + std::to_string(i), texts[i]);
    // Each edge text is also run through every fill path, not only the builders.
    Checks::expect_paths_agree("edge text " + std::to_string(i), texts[i]);
    // Stops at the first failing text so a single fault does not flood the output.
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Fills and the iterator.

TEST(Cl100kMarksBlockFill, CorporaGiveTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, [](const std::string& name, const std::string& text) {
    // Every fill path must write the same records as the scalar fill for each corpus.
    Checks::expect_paths_agree(name, text);
  });
}

TEST(Cl100kMarksBlockFill, RandomTextGivesTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  // Seed 34 gives reproducible random texts of several sizes for the fill comparison.
  auto rng = make_rng(34);
  for (const auto& [name, text] : random_texts_of_sizes(rng, 5)) {
    Checks::expect_paths_agree(name, text);
  }
}

// This test has no vector-bundle skip, so it runs on any machine.
TEST(Cl100kMarksBlockFill, InvalidBytesAreCoveredOnce) {
  auto rng = make_rng(35);
  for (const auto& [name, text] :
       invalid_texts(rng, 4, " \xe3\x80 \xc2\x85\x85\xa0\xa0 \n\xe3'\xc5")) {
    // Each fill path's records must cover every byte of the invalid text exactly once.
    Checks::expect_paths_cover(name, text);
  }
}

TEST(Cl100kMarksBlockFill, ChunksAndLongPretokens) {
  // The loop stops at 60000 bytes, giving 12000 copies of "word ".
  std::string words;
  while (words.size() < 60000) words += "word ";
  {
    const ExactText t(words);
    // The scalar fill with the multiply hash is the reference; the AVX2 choice only names the
    // builder set.
    const FillRun run = Checks::run_fill(t, FillPath::Scalar, KeyHash::Multiply, BlockIsa::Avx2);
    // 12001 records split into chunks of PRETOKEN_CHUNK. With 46 full chunks and a last chunk of
    // 225, 46 × 256 + 225 = 12001.
    std::vector<size_t> counts(46, PRETOKEN_CHUNK);
    counts.push_back(225);
    EXPECT_EQ(run.counts, counts);
    // The pieces are "word" (4 bytes), 11999 copies of " word" (5 bytes each), and the final lone
    // space (1 byte).
    std::vector<size_t> lengths(12001, 5);
    lengths.front() = 4;
    lengths.back() = 1;
    EXPECT_EQ(record_lengths(run), lengths);
    Checks::expect_paths_agree("words", words);
  }
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> lengths;
  };
  std::string crlf5;
  for (int i = 0; i < 5; ++i) crlf5 += "\r\n";
  // Each long run is one record. The space run gives 69999 because its last space joins " y". The
  // punctuation run takes its leading space and the five CRLF pairs: 1 + 70000 + 10 = 70011.
  const std::vector<Case> cases = {
      {"a long word", "x " + std::string(70000, 'a') + " b c", {1, 70001, 2, 2}},
      {"a long space run", "x" + std::string(70000, ' ') + "y z", {1, 69999, 2, 2}},
      {"a long punctuation run", "q " + std::string(70000, '!') + crlf5 + "y", {1, 70011, 1}},
  };
  for (const Case& c : cases) {
    const ExactText t(c.text);
    EXPECT_EQ(
        record_lengths(Checks::run_fill(t, FillPath::Scalar, KeyHash::Multiply, BlockIsa::Avx2)),
        c.lengths)
        << c.name;
    // The same long texts must also agree across every fill path.
    Checks::expect_paths_agree(c.name, c.text);
  }
  // Around the window's block distance (0xFF80) and offset limit (0xFFFF).
  std::string cds;
  // 300 copies of " cd" add 300 short records after the long word.
  for (int i = 0; i < 300; ++i) cds += " cd";
  // Word lengths of 65401 to 65601 bytes step across both 0xFF80 and 0xFFFF one byte at a time.
  for (size_t n = 65400; n <= 65600; n += 1) {
    // The pieces are "x", the word with its leading space (n + 1 bytes), " b", and 300 copies of "
    // cd": 303 records in all.
    const std::string text = "x " + std::string(n, 'a') + " b" + cds;
    const ExactText t(text);
    const FillRun run = Checks::run_fill(t, FillPath::Scalar, KeyHash::Multiply, BlockIsa::Avx2);
    ASSERT_EQ(run.records.size(), 303u) << n;
    ASSERT_EQ(record_lengths(run)[1], n + 1) << n;
    Checks::expect_paths_agree("a word of " + std::to_string(n + 1) + " bytes", text);
    // Ends the sweep at the first failing length.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Cl100kMarksIterator, StartsAtAnyOffset) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(36);
  // Seed 36 fixes the random text whose every start offset the iterator is checked from.
  Checks::expect_iterator_from_any_start("random text", random_unicode_text(rng, 6000));
  if (auto text = load_data("text/hi_pud_sentences_ud.txt.xz")) {
    // The Hindi check runs only when that data file loads, on its first 12000 bytes.
    Checks::expect_iterator_from_any_start("Hindi", text->substr(0, 12000));
  }
}

}  // namespace
}  // namespace vornalith
