// The o200k-family block path (kinds 6 and 7) against the scalar matcher: the builders on
// hand-made blocks and at every offset of many texts (AVX2 and AVX-512 alike), and every way of
// cutting a text (scalar fill, step fill on the block path, block fill, the iterator from any
// start, the kind's own dispatch) checked to give the same pretokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::bit_range;
using testing::bits;
using testing::ExactText;
using testing::hex;
using testing::KindChecks;

// ---------------------------------------------------------------------------------------------
// The builders on hand-made blocks.

struct Expect {
  // Only the bits of the bytes of `text` are compared, because the padding after a short text
  // makes pretokens of its own.
  uint64_t starts;     // compared on the bytes of the text shown
  // This is compared on all 64 bits, so the padding and `after` must leave nothing undecided
  // beyond what is listed.
  uint64_t undecided;  // compared on the whole block
};

// A block at offset 64 (or 0 when nothing comes before it): `before` fills the bytes in front of
// it, `text` begins it, and the block goes on with spaces and ends in "!" (`letters`: goes on with
// letters instead), followed by `after`.
struct BlockCase {
  std::string name;
  std::string before;
  std::string text;
  Expect o200k;
  Expect single_digit;
  // A run of letters after the block, so no pretoken ends just at the block end by accident.
  std::string after = "qqqqqqqq";
  // When true, a short text is padded with 'q' letters instead of spaces and a final '!'.
  bool letters = false;
};

// Builds a case where kinds 6 and 7 expect the same masks.
BlockCase same(std::string name, std::string before, std::string text, Expect e,
               std::string after = "qqqqqqqq", bool letters = false) {
  return {std::move(name), std::move(before), std::move(text), e, e, std::move(after), letters};
}

// Lays the case out and sets pos to the block's offset. For example, before "ab" and text "abc "
// give 62 'q' and "ab" (pos 64), then "abc ", 59 spaces and '!' (64 bytes), then "qqqqqqqq": 136
// bytes in all.
std::string block_text(const BlockCase& c, size_t& pos) {
  std::string s;
  // `before` must be at most a block long. It ends exactly at the block start, with letters in
  // front of it.
  if (!c.before.empty()) s = std::string(kBlockBytes - c.before.size(), 'q') + c.before;
  pos = s.size();
  std::string block = c.text;
  // A text of a whole block or more is left as it is, and `after` follows it directly.
  if (block.size() < kBlockBytes) {
    if (c.letters) {
      block.resize(kBlockBytes, 'q');
    } else {
      block.resize(kBlockBytes - 1, ' ');
      block += '!';
    }
  }
  return s + block + c.after;
}

std::vector<BlockCase> block_cases() {
  // Several cases use this so that a pretoken ends just before the block.
  const std::string lf = "a\n";  // "after LF": a letter, then LF before the block
  const std::string spaces64(64, ' '), letters62(62, 'x');
  // Each Expect is written as {starts, undecided}. The builders read `before` and `after` as well
  // as the block, so bytes outside the block change bits inside it (see "digits going on from the
  // block before").
  std::vector<BlockCase> c = {
      same("64 spaces, then a space", lf, spaces64, {0, ~uint64_t(0)}, " qqqqqqq"),
      same("64 spaces after LF, then a letter", lf, spaces64, {bits({63}), 0}, "aqqqqqqq"),
      same("64 spaces after a letter, then a letter", "ab", spaces64, {bits({0, 63}), 0},
           "aqqqqqqq"),
      same("two spaces at the end, then a space", "", letters62 + "  ", {bits({0}), bits({62, 63})},
           " qqqqqqq"),
      same("two spaces at the end, then U+00A0", "", letters62 + "  ", {bits({0}), bits({62, 63})},
           "\u00a0qqqqqq"),
      same("two spaces at the end, then U+2028", "", letters62 + "  ", {bits({0}), bits({62, 63})},
           "\u2028qqqqqq"),
      same("two spaces at the end, then a letter", "", letters62 + "  ", {bits({0, 62, 63}), 0},
           "aqqqqqqq"),
      same("two spaces at the end, then U+00E9", "", letters62 + "  ", {bits({0, 62, 63}), 0},
           "\u00e9qqqqqq"),
      same("case splits", lf, "camelCase XMLParser ABC aBC AbCd ",
           {bits({0, 5, 9, 19, 23, 25, 27, 30, 32}), 0}),
      same("case splits after upper case", lf, "ABCdef GHIjklMNO pqR ",
           {bits({0, 6, 13, 16, 19, 20}), 0}),
      same("an upper-case run, then lower case", "", "HELLOWorld helloWorld",
           {bits({0, 10, 16}), 0}),
      {"contractions",
       lf,
       "ab it's IT'S it'Ll it'lx don't ",
       {bits({0, 2, 7, 12, 18, 21, 24, 30}), 0},
       {bits({0, 2, 5, 7, 10, 12, 15, 18, 21, 24, 28, 30}), 0}},
      {"contractions in a row",
       lf,
       "ab x's's x''s x'sY x'Sy ",
       {bits({0, 2, 6, 8, 10, 12, 13, 17, 18, 22, 23}), 0},
       {bits({0, 2, 4, 6, 8, 10, 12, 13, 15, 17, 18, 20, 23}), 0}},
      {"contractions at the text start",
       "",
       "don't it's we'll ",
       {bits({0, 5, 10, 16}), 0},
       {bits({0, 3, 5, 8, 10, 13, 16}), 0}},
      {"a contraction at bit 0", "ab", "'s ", {0, bits({0, 1, 2})}, {bits({0, 2}), 0}},
      {"a contraction at bit 1", "xb", "a's ", {0, bits({1, 2, 3})}, {bits({1, 3}), 0}},
      {"a contraction reaching past the block",
       "",
       std::string(61, 'x') + "'ll",
       {bits({0}), bits({61, 62, 63})},
       {bits({0, 61}), 0}},
      {"a contraction ending at bit 61",
       "",
       std::string(60, 'x') + "'s ",
       {bits({0, 62}), 0},
       {bits({0, 60, 62}), 0}},
      {"a suffix after a suffix",
       "",
       "it's's ",
       {bits({0}), bit_range(2, 6)},
       {bits({0, 2, 4, 6}), 0}},
      {"digit runs",
       lf,
       "1234567 12 5a ",
       {bits({0, 3, 6, 7, 8, 10, 11, 12, 13}), 0},
       {bit_range(0, 13), 0}},
      {"digits at the text start",
       "",
       "12345678 1 ",
       {bits({0, 3, 6, 8, 9, 10}), 0},
       {bit_range(0, 10), 0}},
      {"digits going on from the block before",
       "x1",
       "23456789 ",
       {bits({8}), bit_range(0, 7)},
       {bit_range(0, 8), 0}},
      {"64 digits",
       lf,
       std::string(64, '7'),
       {[] {
          // Kind 6 cuts digit runs into threes, so 64 digits start at bits 0, 3, …, 63, which is
          // 22 bits. Kind 7 starts at every digit, which is all 64 bits.
          uint64_t m = 0;
          for (unsigned i = 0; i < 64; i += 3) m |= uint64_t(1) << i;
          return m;
        }(),
        0},
       {~uint64_t(0), 0}},
      {"digits after a space", "b ", "12x", {bits({0, 2}), 0}, {bits({0, 1, 2}), 0}},
      same("a prefix before the block", "a!", "abc ", {bits({3}), 0}),
      same("a prefix after TAB", "\t!", "abc ", {bits({3}), 0}),
      same("a prefix after LF", "\n!", "abc ", {bits({3}), 0}),
      same("punctuation after a space", " !", "abc ", {bits({0, 3}), 0}),
      same("a word after a digit", "x1", "abc ", {bits({0, 3}), 0}),
      same("a word after LF", "x\n", "abc ", {bits({0, 3}), 0}),
      same("prefixes", lf, "ab!cd ab !cd ab!!cd \tab  cd",
           {bits({0, 2, 5, 8, 10, 12, 15, 17, 19, 20, 23, 24}), 0}),
      same("slashes", "", "a//b a/b /b", {bits({0, 1, 3, 4, 6, 8, 10}), 0}),
      same("tails", "", "x.\n/\nab\n/\nb", {bits({0, 1, 5, 7, 8, 10}), 0}),
      same("a tail after a letter", "ba", "!\n/\nx ", {bits({0, 4, 5}), 0}),
      same("a tail from punctuation before the block", "a!", "\n/\nx ", {bits({3, 4}), 0}),
      same("a tail going on", "!\n", "/\nx ", {bits({2, 3}), 0}),
      same("LF then a slash", "a\n", "/\nx ", {bits({0, 2, 3}), 0}),
      same("a newline after a slash word", "a/", "\nx ", {bits({1, 2}), 0}),
      same("a word after a slash", "a/", "bc ", {bits({2}), 0}),
      same("punctuation after a slash", "a/", "!bc ", {bits({1, 3}), 0}),
      same("a word after a tail", "!\n/", "bc ", {bits({0, 2}), 0}),
      same("punctuation after a tail", "!\n/", "!bc ", {bits({0, 3}), 0}),
      same("a tail reaching the block end", "", std::string(56, 'x') + "!\n\n/\n\n\n/",
           {bits({0, 56}), 0}, "\nqqqqqqq"),
      same("ten bytes back: nine LF", "!" + std::string(9, '\n'), "\n/x ", {bits({2, 3}), 0}),
      same("ten bytes back: nine slashes", "!" + std::string(9, '/'), "\nx ", {bits({1, 2}), 0}),
      same("ten bytes back: ten LF", "a" + std::string(10, '\n'), "\n/x ",
           {bits({3}), bits({0, 1, 2})}),
      same("a mark before the LF run", "a\u0301\n\n", "x ", {0, bits({0, 1})}),
      same("a long run two back", std::string(12, '\n') + "/x", "bc ", {bits({2}), bits({0, 1})}),
      same("eleven slashes before letters", std::string(11, '/'), "abc ",
           {bits({3}), bits({0, 1})}),
      same("eleven slashes before LF", std::string(11, '/'), "\n\nabc ",
           {bits({5}), bits({0, 1, 2})}),
      same("white space with newlines", lf, "a \n  b ", {bits({0, 1, 3, 4, 6}), 0}),
      same("tabs", lf, "a\t\tb ", {bits({0, 1, 2, 4}), 0}),
      same("a newline tail", lf, "!\n\nb ", {bits({0, 3, 4}), 0}),
      same("a newline tail, then white space", lf, "!\n \nb ", {bits({0, 2, 4, 5}), 0}),
      same("newlines", "", "ab\n\n  cd", {bits({0, 2, 4, 5}), 0}),
      same("LF and a space at the block end", "", letters62 + "\n ", {bits({0, 62, 63}), 0},
           "aqqqqqqq"),
      // Blocks with non-ASCII bytes.
      same("accented words", "", "caf\u00e9 na\u00efve \u00dcber", {bits({0, 5, 12}), 0},
           "qqqqqqqq", true),
      same("upper case after lower case", "", "a\u00dcber \u00dcBERx", {bits({0, 1, 6}), 0},
           "qqqqqqqq", true),
      same("no-break space as a prefix", "", "x\u00a0y z", {bits({0, 1, 4}), 0}),
      same("no-break space before a space", "", "x\u00a0 y", {bits({0, 1, 3}), 0}),
      same("ideographic spaces", "", "ab\u3000\u3000cd", {bits({0, 2, 5}), 0}, "qqqqqqqq", true),
      {"a non-ASCII digit",
       "",
       "12\u066345 6",
       {bits({0, 6, 7}), bit_range(1, 5)},
       {bits({0, 5, 6, 7}), bit_range(1, 4)}},
      same("upper case after a modifier letter", "", "a\u02b0Bc", {bits({0}), bits({3})},
           "qqqqqqqq", true),
      same("a combining mark", "", "a\u0301bc d", {0, bit_range(0, 6)}),
      same("guillemets", "", "\u00abab\u00bb x", {bits({0, 4, 6}), 0}),
      same("a dash before letters", "", "\u2014ab", {bits({0}), 0}, "qqqqqqqq", true),
      same("a space and a dash before letters", "", " \u2014ab", {bits({0, 4}), 0}, "qqqqqqqq",
           true),
      // The character before the block reaches into it.
      same("U+20AC across the block start", "ab\xe2",
           "\x82\xac"
           "ab cd",
           {bits({4}), 0}),
      same("U+3000 across the block start", "ab\xe3",
           "\x80\x80"
           "ab cd",
           {bits({4}), bits({0, 1, 2})}),
      same("U+0663 across the block start", "ab\xd9",
           "\xa3"
           "ab cd",
           {bits({3}), bits({0, 1})}),
      same("a mark across the block start", "a\xcc",
           "\x81"
           "bcdefg",
           {0, bit_range(0, 4)}, "qqqqqqqq", true),
      same("a mark before the block", "a\u0301", "bcdefg", {0, bit_range(0, 4)}, "qqqqqqqq", true),
      same("a mark at the block start", "xa", "\u0301bcdefg", {0, bit_range(0, 5)}, "qqqqqqqq",
           true),
  };
  return c;
}

// Runs every hand-made case through one builder ISA and compares its masks with the expectations
// of kind 6 or kind 7.
template <class K>
void expect_block_cases(BlockIsa isa, bool single_digit) {
  for (const BlockCase& c : block_cases()) {
    size_t pos;
    const std::string s = block_text(c, pos);
    const ExactText t(s);
    // The whole text is passed along with pos, so the builder can look at bytes before and after
    // the block.
    const BlockBoundaries got = KindChecks<K>::build(isa, t.data(), t.size(), pos);
    const Expect& want = single_digit ? c.single_digit : c.o200k;
    // A mask of the text's own bytes. For example, "abc " gives (1 << 4) - 1 = 0xF. A text of 64
    // bytes or more gives all bits.
    const uint64_t shown =
        c.text.size() >= kBlockBytes ? ~uint64_t(0) : (uint64_t(1) << c.text.size()) - 1;
    // Printing in hex makes a wrong bit easy to find in the failure message.
    EXPECT_EQ(hex(got.starts & shown), hex(want.starts)) << c.name;
    EXPECT_EQ(hex(got.undecided), hex(want.undecided)) << c.name;
  }
}

// Parameterised on BlockIsa. The instantiation below runs every TEST_P once per ISA.
class O200kBuilder : public testing::BuilderTest {};

TEST_P(O200kBuilder, HandMadeBlocks) {
  expect_block_cases<O200k>(GetParam(), false);
  expect_block_cases<O200kSingleDigit>(GetParam(), true);
}

// Near the end of the text the builder decides nothing and leaves the block to the scalar matcher.
TEST_P(O200kBuilder, NothingIsDecidedWithin70BytesOfTheEnd) {
  for (size_t size : {64, 69, 133}) {
    const ExactText t(std::string(size, 'a'));
    // Only whole blocks are built. For size 133 the blocks are at 0 and 64; the one at 0 is
    // skipped when kBuilderReach fits before the end, and the one at 64 is checked.
    for (size_t p = 0; p + kBlockBytes <= size; p += kBlockBytes) {
      if (p + kBuilderReach <= size) continue;
      const BlockBoundaries bb = KindChecks<O200k>::build(GetParam(), t.data(), t.size(), p);
      // An undecided block reports no starts and all 64 bits undecided.
      EXPECT_TRUE(bb.starts == 0 && bb.undecided == ~uint64_t(0)) << size << " at " << p;
    }
  }
  // With exactly 70 letters the block at 0 is decided. The letters are one pretoken, so only bit 0
  // is a start.
  const ExactText t(std::string(70, 'a'));
  EXPECT_EQ(KindChecks<O200k>::build(GetParam(), t.data(), t.size(), 0).starts, 1u);
}

INSTANTIATE_BUILDER_TESTS(O200kBuilder);

// ---------------------------------------------------------------------------------------------
// The builders on whole texts, at every offset.

template <class F>
void for_both_kinds(F&& f) {
  // Each KindChecks is passed by value, so the generic lambda's `auto` parameter selects that
  // kind's static checks.
  f(KindChecks<O200k>{}, "kind 6");
  f(KindChecks<O200kSingleDigit>{}, "kind 7");
}

TEST(O200kBlocks, EveryOffsetOfTheCorpora) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  testing::for_each_corpus(names, [](const std::string& name, const std::string& text) {
    // The corpora are expected to be valid UTF-8. The random-bytes test below drops that check on
    // purpose.
    EXPECT_TRUE(testing::valid_utf8(text)) << name;
    for_both_kinds([&](auto checks, const char* kind) {
      checks.check_every_offset(std::string(kind) + ", " + name, text);
    });
  });
}

// Forty rounds of 20000 units from a fixed seed. Every offset is built and compared with the
// scalar matcher for both kinds.
TEST(O200kBlocks, EveryOffsetOfRandomText) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(62);
  for (int round = 0; round < 40; ++round) {
    const std::string text = testing::random_unicode_text(rng, 20000);
    ASSERT_TRUE(testing::valid_utf8(text));
    for_both_kinds([&](auto checks, const char* kind) {
      checks.check_every_offset(std::string(kind) + ", random text " + std::to_string(round), text);
    });
  }
}

// Random bytes include cut and stray UTF-8 sequences, which the builders must treat as the scalar
// matcher does.
TEST(O200kBlocks, EveryOffsetOfRandomBytes) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(63);
  for (int round = 0; round < 40; ++round) {
    const std::string bytes = testing::random_bytes(rng, 20000);
    for_both_kinds([&](auto checks, const char* kind) {
      checks.check_every_offset(std::string(kind) + ", random bytes " + std::to_string(round),
                                bytes);
    });
  }
}

// Features of the rules placed so that they start at every offset from 56 to 71 of a block, after
// characters of several classes and before several followers.
std::vector<std::string> block_edge_texts() {
  // The filler goes between the placed texts and after them.
  const std::string filler = testing::kEdgeFiller;
  // The offsets 64+56 to 64+71 put each feature in the second block, with a full block in front of
  // it, so every feature crosses the edge at 128.
  return testing::block_edge_texts({
      .first_at = kBlockBytes + 56,
      .last_at = kBlockBytes + 71,
      .prefixes = {"a", "A", " ", "1", "!", "\n", "\u00e9", "\u3000", "\u4e2d", "\u0301"},
      .runs = {"it's",
               "we'll",
               "x'\u017f",
               "IT'S",
               "PDFReader",
               "camelCase",
               "\u00c9COLEcole",
               "A\u4e2dB's",
               "!//\n\nabc",
               "?\r\n\r\nx",
               "!\u0301a",
               "\u00a0word",
               "1234567",
               "  \n  x",
               "\t\t",
               "\u3000\u3000",
               "\u0663\u0664\u0665",
               "'s's",
               "we'LL",
               "\u0085\u1680\u2000\u200a\u2028",
               "\u2029\u202f\u205f\u3000\u00a0",
               "\n\n\n",
               "/\n/\n",
               "\u0915\u093f",
               "\U0001f600\u200d!"},
      .max_repeat = 1,
      .followers = {"b", " b", "1", "!", "\n", "\u00a0x", "B", "'s", "/"},
      .tails = {filler + filler + filler},
  });
}

TEST(O200kBlocks, FeaturesAtBlockEdges) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  const auto texts = block_edge_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    for_both_kinds([&](auto checks, const char* kind) {
      const std::string name = std::string(kind) + ", edge text " + std::to_string(i);
      checks.check_every_offset(name, texts[i]);
      // Each edge text is checked both ways: by the builder at every offset, and by every fill and
      // the iterator on the whole text.
      checks.expect_paths_agree(name, texts[i]);
    });
    // Stops at the first failing text, so one bug does not report hundreds of edge texts.
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Fills and the iterator.

TEST(O200kBlockFill, CorporaGiveTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  testing::for_each_corpus(names, [](const std::string& name, const std::string& text) {
    for_both_kinds([&](auto checks, const char* kind) {
      checks.expect_paths_agree(std::string(kind) + ", " + name, text);
    });
  });
}

TEST(O200kBlockFill, RandomTextGivesTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(64);
  // Five random texts of several sizes from seed 64, each named for its failure message.
  for (const auto& [name, text] : testing::random_texts_of_sizes(rng, 5)) {
    for_both_kinds([&](auto checks, const char* kind) {
      checks.expect_paths_agree(std::string(kind) + ", " + name, text);
    });
  }
}

// Pretokens longer than a window, windows closed at the block distance, many short pretokens.
TEST(O200kBlockFill, LongPretokensAndLongTexts) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  std::string words;
  // 400 words of 299 letters each, cycling a to z, joined by single spaces.
  for (int i = 0; i < 400; ++i) words += (i ? " " : "") + std::string(299, 'a' + i % 26);
  std::string runs;
  // 400 alternating runs of 300 letters, upper case 'Y' first and then lower case 'x', so that
  // case changes are 300 bytes apart.
  for (int i = 0; i < 400; ++i) runs += std::string(300, i % 2 ? 'x' : 'Y');
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"70,000 letters", std::string(70000, 'x')},
      {"70,000 spaces and a letter", std::string(70000, ' ') + "a"},
      {"70,000 marks of punctuation and a tail", std::string(70000, '!') + "\n/"},
      {"a long word among short ones", "abc " + std::string(70000, 'q') + " end 12"},
      {"a long word after many short ones",
       [] {
         // A hundred short pretokens first, so the long word starts well into the text and ends
         // before 50 more short ones.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "x ";
         s += std::string(66000, 'b');
         for (int i = 0; i < 50; ++i) s += " y";
         return s;
       }()},
      {"3,000 digits", std::string(3000, '5')},
      {"400 words of 299 letters", words},
      {"400 runs of 300 letters in both cases", runs},
      {"70,000 ideographic spaces", std::string(1, 'a') +
                                        [] {
                                          std::string s;
                                          for (int i = 0; i < 70000; ++i) s += "\u3000";
                                          return s;
                                        }() +
                                        "b"},
  };
  for (const auto& [name, text] : texts) {
    for_both_kinds([&](auto checks, const char* kind) {
      checks.expect_paths_agree(std::string(kind) + ", " + name, text);
    });
  }
  // One record for the 70,000-byte word, with both key words 0 and its length as the hash.
  const ExactText t(std::string(70000, 'x') + " y");
  // The text is one 70000-byte word followed by " y", so the production fill must give exactly two
  // records.
  const auto run = KindChecks<O200k>::run_production_fill(t);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].key_lo | run.records[0].key_hi, 0u);
  EXPECT_EQ(run.records[0].hash, 70000u);
}

TEST(O200kBlockFill, InvalidBytesAreCoveredOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(65);
  // Four texts from an alphabet of cut sequences, stray continuation bytes and tail bytes, all
  // from seed 65.
  auto texts = testing::invalid_texts(rng, 4, " \xe3\x80 \xc2\x85\x85\xa0\xa0 \xe3\xcc\n/");
  texts.push_back({"high continuation bytes, then low ones",
                   std::string(50000, '\xbf') + std::string(50000, '\x80')});
  // Long runs of lead bytes, each missing its continuation bytes, then 0xFF, which is never valid
  // in UTF-8.
  texts.push_back({"lead bytes and 0xFF", std::string(3000, '\xe3') + std::string(3000, '\xf0') +
                                              std::string(3000, '\xff')});
  // The pattern repeats until it reaches at least 20000 bytes. Each copy mixes tails with stray
  // bytes and apostrophes.
  std::string tails;
  while (tails.size() < 20000) tails += "!\n/\x81\n\n/\xcc\x81\n'\xbf's";
  texts.push_back({"cut tails", tails});
  for (const auto& [name, text] : texts) {
    for_both_kinds([&](auto checks, const char* kind) {
      // These texts are not valid UTF-8, so this only checks that each path covers every byte once
      // and in order.
      checks.expect_paths_cover(std::string(kind) + ", " + name, text);
    });
  }
}

TEST(O200kIterator, StartsAtAnyOffset) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(66);
  // A random text from seed 66, plus the first 12000 bytes of each corpus that is present. A
  // missing corpus is left out rather than skipping the test.
  std::vector<std::string> texts = {testing::random_unicode_text(rng, 6000)};
  for (const char* name :
       {"text/en_gutenberg_sherlock_holmes.txt.xz", "text/mixed_multilingual_sample.txt",
        "text/code_python311_stdlib.py.txt.xz"}) {
    if (auto text = testing::load_data(name)) texts.push_back(text->substr(0, 12000));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    for_both_kinds([&](auto checks, const char* kind) {
      checks.expect_iterator_from_any_start(std::string(kind) + ", text " + std::to_string(i),
                                            texts[i]);
    });
  }
}

// The exported fills, as the encode loop calls them: chunks of 256 records, the last one short.
TEST(O200kFill, ChunkCountsAndKeys) {
  for (auto kind : {FastPretokenizerKind::O200k, FastPretokenizerKind::O200kSingleDigit}) {
    // The fill is taken for the best path on this processor, as the encode loop would take it.
    const ChunkFill fill = chunk_fill_for(kind, best_processor_path());
    // The piece counts sit around multiples of 256, the chunk size.
    for (size_t pieces : {0, 1, 255, 256, 257, 512, 513}) {
      std::string text;
      // Alternating "!" and " ab" gives exactly `pieces` pretokens.
      for (size_t i = 0; i < pieces; ++i) text += i % 2 ? " ab" : "!";
      const ExactText t(text);
      // 257 pieces give {256, 1}. 256 pieces give {256, 0}, because a final empty chunk is
      // expected. 0 pieces give {0}.
      std::vector<size_t> want(pieces / 256, 256);
      want.push_back(pieces % 256);
      EXPECT_EQ(testing::run_chunk_fill(t, fill).counts, want) << pieces;
    }
    const ExactText abc("abc");
    // The iterator starts at offset 0. Block mode is on only when the best path is not scalar.
    FastPretokenIter it = make_pretoken_iter(0, best_processor_path() != ProcessorPath::Scalar);
    PretokenRecord records[kPretokenBufferRecords];
    // "abc" is one pretoken, so a single fill call returns one record.
    ASSERT_EQ(testing::fill_once(fill, abc, it, records), 1u);
    // The bytes 'a', 'b' and 'c' sit in the low key word with the first byte lowest. The top byte
    // of the high word holds the length, 3.
    EXPECT_EQ(records[0].key_lo, 0x636261u);
    EXPECT_EQ(records[0].key_hi, uint64_t(3) << 56);
    // The hash must equal pretoken_key_hash of the two key words, so a record built here matches
    // one looked up later.
    EXPECT_EQ(records[0].hash, pretoken_key_hash(0x636261u, uint64_t(3) << 56));
  }
}

}  // namespace
}  // namespace vornalith
