// The cl100k-family block path against the scalar matchers: the builders (AVX2, AVX-512 and the
// character-aware form alike) on hand-made blocks and at every block offset of the corpora, of
// random text and of random bytes, checked against the pretoken starts of each kind's scalar
// matcher; and every way of cutting a text (scalar fill, step fill on the block path, block fill,
// the iterator from any start) checked to give the same pretokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::bit_range;
using testing::bits;
using testing::ExactText;
using testing::hex;
using testing::KindChecks;

// A run of n lowercase letters, used to push a case's bytes of interest toward the end of the
// 64-byte block.
std::string as(int n) {
  return std::string(n, 'a');
}

// ---------------------------------------------------------------------------------------------
// The builders on hand-made blocks.

struct BlockCase {
  // Label for failure messages, taken before padding so that it shows only the meaningful bytes.
  std::string name;
  std::string text;  // the whole text
  // Offset in text where the examined block starts; any bytes before it serve only as context.
  size_t block;
  // When on, digit runs are cut in threes (starts 0, 3, 6 and 9 for ten digits). When off, every
  // digit starts a pretoken (bit_range(0, 10) in the second case).
  bool digit_groups;
  // Expected masks over block offsets: starts marks where a pretoken begins, and undecided marks
  // offsets the builder does not settle.
  BlockBoundaries want;
};

// Unless given as a whole text, a case is its first bytes followed by Z up to 140 bytes, the
// block at 0, digit_groups on.
BlockCase at_start(std::string text, BlockBoundaries want, bool digit_groups = true) {
  std::string name = ::testing::PrintToString(text);
  // Pads with 'Z' to at least 140 bytes and at least 70 bytes past the text, so the builder always
  // has bytes after the block. The letter padding joins a trailing letter run or forms " Z" after
  // a space, as with bit 13 in the first case.
  text.resize(std::max<size_t>(text.size() + 70, 140), 'Z');
  return {name, text, 0, digit_groups, want};
}

BlockCase before_block(const std::string& before, const std::string& from, BlockBoundaries want,
                       bool digit_groups = true) {
  std::string text = before + from;
  // Pads with 'z' in the same way. block is the size of before, so the bytes of before precede the
  // block and only shape the masks as context.
  text.resize(std::max<size_t>(text.size() + 70, 140), 'z');
  return {::testing::PrintToString(before) + " | " + ::testing::PrintToString(from), text,
          before.size(), digit_groups, want};
}

// Mask offsets are relative to the block. In before_block("12", "345678 x"), the block starts at
// text byte 2 and the digit grouping depends on the digits before it. So offsets 0 to 5 are
// undecided, and only the " x" start at 6 is set. With groups off, every digit and that space is a
// start, bit_range(0, 6).
std::vector<BlockCase> block_cases() {
  const std::string e_acute = "\u00e9", arabic_three = "\u0663", ideographic = "\u3000";
  // At the block end, the byte at offset 64 can change a start inside the block. With spaces from
  // 60 and "Z" at 64, " Z" starts at 63; one more space pushes Z to 65 and leaves 60 to 63
  // undecided. A text of 69 letters gives kUndecidedBlock, while 70 letters decide the block.
  return {
      at_start("1234567890abc ", {bits({0, 3, 6, 9, 10, 13}), 0}),
      at_start("1234567890abc ", {bit_range(0, 10) | bits({13}), 0}, false),
      at_start("x 12345678 y", {bits({0, 1, 2, 5, 8, 10}), 0}),
      at_start("it's x", {bits({0, 2, 4}), 0}),
      at_start("we'll x", {bits({0, 2, 5}), 0}),
      at_start("x'LL x", {bits({0, 1, 4}), 0}),
      at_start("x'REx'Ve ", {bits({0, 1, 4, 5, 8}), 0}),
      at_start("x'qz ", {bits({0, 1, 4}), 0}),
      at_start("x 's ", {bits({0, 1, 3, 4}), 0}),
      at_start("x!'s ", {bits({0, 1, 3, 4}), 0}),
      at_start("x'" + e_acute + " ", {bits({0, 4}), bit_range(1, 3)}),
      at_start("x'\u017fa b", {bits({0, 5}), bit_range(1, 3)}),
      at_start(as(61) + "'sx", {bits({0}), bit_range(61, 63)}),
      at_start(as(60) + "'llx", {bits({0, 60, 63}), 0}),
      at_start("a \n  b", {bits({0, 1, 3, 4}), 0}),
      at_start("!\n\n x", {bits({0, 3}), 0}),
      at_start("a\t!b", {bits({0, 1, 2}), 0}),
      at_start("a !b", {bits({0, 1, 3}), 0}),
      at_start("a!!b", {bits({0, 1, 3}), 0}),
      at_start("a!b", {bits({0, 1}), 0}),
      at_start("x\u00a0abc ", {bits({0, 1, 6}), 0}),
      at_start("x\u2014abc ", {bits({0, 1, 7}), 0}),
      at_start("x\u4e2d\u6587y z ", {bits({0, 8, 10}), 0}),
      at_start("abc " + arabic_three + "'Da xyz ", {bits({0, 9, 13}), bit_range(3, 6)}),
      at_start("x " + arabic_three + "12345 z ", {bits({0, 9, 11}), bit_range(1, 8)}),
      at_start("ab\x80"
               "cd ",
               {bits({0, 5}), bit_range(1, 3)}),
      // At the end of the block: the character at 64 decides.
      {"69 letters", as(69), 0, true, kUndecidedBlock},
      {"70 letters", as(70), 0, true, {bits({0}), 0}},
      {"a whitespace run going on",
       as(60) + "     " + std::string(70, 'Z'),
       0,
       true,
       {bits({0}), bit_range(60, 63)}},
      {"a whitespace run before a letter",
       as(60) + "    Z" + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 60, 63}), 0}},
      {"64 spaces before LF", std::string(64, ' ') + "\n" + std::string(70, 'Z'), 0, true,
       kUndecidedBlock},
      {"64 spaces before a letter",
       std::string(64, ' ') + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 63}), 0}},
      {"a newline tail before SP",
       as(61) + "!\n\n " + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 61}), bits({63})}},
      {"a newline tail before LF",
       as(61) + "!\n\n\n" + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 61}), bits({63})}},
      {"a newline tail before a letter",
       as(61) + "!\n\nZ" + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 61}), 0}},
      {"spaces before NBSP",
       as(62) + "  \u00a0" + std::string(70, 'Z'),
       0,
       true,
       {bits({0}), bits({62, 63})}},
      {"spaces before e acute",
       as(62) + "  " + e_acute + std::string(70, 'Z'),
       0,
       true,
       {bits({0, 62, 63}), 0}},
      {"U+3000 across the block end",
       as(63) + ideographic + std::string(70, 'Z'),
       0,
       true,
       {bits({0}), bits({62, 63})}},
      // Characters before the block.
      before_block("12", "345678 x", {bits({6}), bit_range(0, 5)}),
      before_block("12", "345678 x", {bit_range(0, 6), 0}, false),
      before_block("ab", "cd x", {bits({2}), 0}),
      before_block("x!", "abc ", {bits({3}), 0}),
      before_block(" !", "abc ", {bits({0, 3}), 0}),
      before_block("x ", "! ", {bits({1}), 0}),
      before_block("x!", "\nab ", {bits({1, 3}), 0}),
      before_block("x\t", "ab ", {bits({2}), 0}),
      before_block("xy", "\n x", {bits({0, 1}), 0}),
      before_block(as(63) + " ", "bcd", {0, 0}),
      before_block("a\xc3",
                   "\xa9"
                   "bc d",
                   {bits({3}), 0}),
      before_block("a\xd9",
                   "\xa3"
                   "bc d",
                   {bits({3}), bits({0, 1})}),
      before_block("ab\xe3",
                   "\x80\x80"
                   "c d",
                   {bits({3}), bit_range(0, 2)}),
      before_block("a\xc2",
                   "\xb7"
                   "bc d",
                   {bits({3}), 0}),
      before_block(e_acute, "bc d", {bits({2}), 0}),
      before_block(e_acute + "!", "bc d", {bits({2}), 0}),
      before_block("\u2014!", "bc d", {bits({0, 2}), 0}),
  };
}

// Parameterized over BlockIsa through INSTANTIATE_BUILDER_TESTS. Each instance runs the hand-made
// blocks through one vector builder.
class Cl100kBuilder : public testing::BuilderTest {};

TEST_P(Cl100kBuilder, HandMadeBlocks) {
  for (const BlockCase& c : block_cases()) {
    const ExactText t(c.text);
    // The parameter picks the AVX-512 or the AVX2 builder; each must give exactly the masks the
    // case expects.
    const BlockBoundaries got =
        GetParam() == BlockIsa::Avx512
            ? cl100k::block_mask_avx512(t.data(), t.size(), c.block, c.digit_groups)
            : cl100k::block_mask_avx2(t.data(), t.size(), c.block, c.digit_groups);
    EXPECT_EQ(hex(got.starts), hex(c.want.starts)) << c.name;
    EXPECT_EQ(hex(got.undecided), hex(c.want.undecided)) << c.name;
    // The character-aware form is only checked when at least kBuilderReach bytes follow the block
    // start. For shorter texts, only the vector builder's result is compared.
    if (c.block + kBuilderReach > t.size()) continue;
    // The character-aware form gives the same on any block, ASCII or not.
    const BlockBoundaries direct = cl100k::block_mask_non_ascii(
        t.data(), t.size(), c.block, c.digit_groups, classify_block_scalar(t.data(), c.block));
    EXPECT_EQ(hex(direct.starts), hex(c.want.starts)) << c.name << ", character-aware form";
    EXPECT_EQ(hex(direct.undecided), hex(c.want.undecided)) << c.name << ", character-aware form";
  }
}

INSTANTIATE_BUILDER_TESTS(Cl100kBuilder);

// ---------------------------------------------------------------------------------------------
// The builders on whole texts, at every offset, against each kind's scalar matcher (kind 1 shares
// kind 4's builder but ends trailing whitespace runs otherwise).

// Runs f(checks, "kind N") with the checks of kinds 4, 2 and 1, which share the builder.
template <class F>
void for_each_kind(F&& f) {
  // Each kind's checks are passed by value to a generic lambda, so one body serves all three
  // kinds.
  f(KindChecks<Cl100k>{}, "kind 4");
  f(KindChecks<Cl100kSingleDigit>{}, "kind 2");
  f(KindChecks<Cl100kSingleNewline>{}, "kind 1");
}

void check_every_offset_all_kinds(const std::string& name, const std::string& text) {
  // The three kinds share one builder but differ in their scalar matchers, so each offset is
  // compared against all three.
  for_each_kind(
      [&](auto checks, const char* kind) { checks.check_every_offset(name + ", " + kind, text); });
}

TEST(Cl100kBlocks, EveryOffsetOfTheCorpora) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  testing::for_each_corpus(names, [](const std::string& name, const std::string& text) {
    // Each corpus must be valid UTF-8; the tests below that feed raw and invalid bytes cover the
    // other case.
    EXPECT_TRUE(testing::valid_utf8(text)) << name;
    check_every_offset_all_kinds(name, text);
  });
}

TEST(Cl100kBlocks, EveryOffsetOfRandomText) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(31);
  for (int round = 0; round < 40; ++round) {
    const std::string text = testing::random_unicode_text(rng, 20000);
    ASSERT_TRUE(testing::valid_utf8(text));
    check_every_offset_all_kinds("random text " + std::to_string(round), text);
  }
}

TEST(Cl100kBlocks, EveryOffsetOfRandomBytes) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(32);
  // Random bytes run only against kind 4: 30 rounds of 20,000 bytes.
  for (int round = 0; round < 30; ++round) {
    KindChecks<Cl100k>::check_every_offset("random bytes " + std::to_string(round),
                                           testing::random_bytes(rng, 20000));
  }
  // 5,000 copies of one continuation byte followed by 5,000 of another, so no character ever
  // starts in this text.
  KindChecks<Cl100k>::check_every_offset("continuation bytes",
                                         std::string(5000, '\x80') + std::string(5000, '\xbf'));
}

// Runs that start near a block edge (every position from 60 to 70 after the block start), after
// and before characters of every class, with the text going on or ending right after them.
std::vector<std::string> block_edge_texts() {
  const std::string filler = testing::kEdgeFiller;
  // Each run is placed at every start from kBlockBytes + 60 to kBlockBytes + 70. So it begins late
  // in the second block and may cross that block's end at offset 64, after each prefix and before
  // each follower.
  return testing::block_edge_texts({
      .first_at = kBlockBytes + 60,
      .last_at = kBlockBytes + 70,
      .prefixes = {"a", " ", "1", "!", "\u00e9", "\u3000", "\n"},
      .runs = {" ",       "\t", "\n",     "\r\n",    "\r",         " \n ",   "7",      "1234567890",
               "'",       "'s", "'LL",    "'\u017f", "\u00a0",     "\u3000", "\u2028", "\u0085",
               " \u00a0", "!",  "!!\n\n", "?\r\n",   "\U0001F600", "\u0663", "$abc"},
      .max_repeat = 2,
      .followers = {"b", " b", "1", "!", "\u00a0x", "\u3000x", "'s", "\n", "\u00e9", ""},
      .tails = {filler + filler, ""},
  });
}

// Whitespace that runs to the end of the text from inside a decided block (kind 1 keeps it
// whole), and digit runs across the first block edge (kind 2 cuts them one by one).
std::vector<std::string> long_edge_texts() {
  // SP LF pairs repeated 9, 69 and 13 times make whitespace runs of 18, 138 and 26 bytes.
  std::string pairs9, pairs69, pairs13;
  for (int i = 0; i < 9; ++i) pairs9 += " \n";
  for (int i = 0; i < 69; ++i) pairs69 += " \n";
  for (int i = 0; i < 13; ++i) pairs13 += " \n";
  const std::string letters70(70, 'z'), b10(10, 'b');
  // For example, as(62) + 18 bytes of pairs + 2 spaces is 82 bytes, so a trailing run begins at 62
  // and crosses offset 64. Kind 1 must keep it whole to the end, while kind 4 splits off the final
  // two spaces.
  return {
      as(62) + pairs9 + "  ",
      as(64) + "\n" + std::string(10, ' '),
      as(64) + " \n  \n ",
      as(10) + pairs69 + "  ",
      as(100) + pairs13 + "  ",
      as(63) + "\u3000\n\u3000     ",
      as(120) + "\n\n" + std::string(70, ' ') + "b",
      as(70) + "!\n\n" + std::string(80, ' '),
      as(70) + "\u00a0\n\u3000 \t\r\n" + std::string(65, ' '),
      as(62) + "1234 " + letters70,
      as(63) + "\u0661\u0662" + std::string(80, 'z'),
      std::string(63, ' ') + "12" + letters70,
      std::string(64, '7') + " " + letters70,
      as(62) + "1234" + b10,
      as(62) + "\u0661\u0662" + b10,
      as(63) + "\uff11" + b10,
      as(62) + " 12" + b10,
  };
}

TEST(Cl100kBlocks, RunsAtBlockEdges) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  // The generated edge texts and the long edge texts are checked together.
  auto texts = block_edge_texts();
  for (std::string& t : long_edge_texts()) texts.push_back(std::move(t));
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string name = "edge text " + ::testing::PrintToString(texts[i]);
    // Each text runs through every block offset and through all fill paths, for each of the three
    // kinds.
    for_each_kind([&](auto checks, const char* kind) {
      checks.check_every_offset(name + ", " + kind, texts[i]);
      checks.expect_paths_agree(name + ", " + kind, texts[i], false);
    });
    // Ends the test at the first text that produced a failure, so the remaining texts are not
    // checked once one has failed.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Cl100kBlocks, RunsAtBlockEdgesMatchTheOracle) {
  // The same texts against the regex oracle, so the scalar matchers that the block checks compare
  // with are themselves confirmed at block edges.
  ORACLE_OR_SKIP();
  auto texts = block_edge_texts();
  for (std::string& t : long_edge_texts()) texts.push_back(std::move(t));
  KindChecks<Cl100k>::expect_oracle_agrees(4, "edge text", texts);
  KindChecks<Cl100kSingleDigit>::expect_oracle_agrees(2, "edge text", texts);
  KindChecks<Cl100kSingleNewline>::expect_oracle_agrees(1, "edge text", texts);
}

// ---------------------------------------------------------------------------------------------
// Fills and the iterator.

TEST(Cl100kBlockFill, CorporaGiveTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  testing::for_each_corpus(names, [](const std::string& name, const std::string& text) {
    for_each_kind([&](auto checks, const char* kind) {
      checks.expect_paths_agree(name + ", " + kind, text);
    });
  });
}

TEST(Cl100kBlockFill, RandomTextGivesTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(33);
  for (const auto& [name, text] : testing::random_texts_of_sizes(rng, 5)) {
    for_each_kind([&](auto checks, const char* kind) {
      checks.expect_paths_agree(name + ", " + kind, text);
    });
  }
  // Pretokens longer than a window, and digit runs across many blocks.
  const std::string long_text = "a b " + std::string(70000, 'x') + " c!d " +
                                std::string(70001, ' ') + "e" + std::string(300, '7') + " " +
                                std::string(66000, '\n') + std::string(3000, ' ');
  for_each_kind([&](auto checks, const char* kind) {
    checks.expect_paths_agree(std::string("long pretokens, ") + kind, long_text);
  });
}

TEST(Cl100kBlockFill, InvalidBytesAreCoveredOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(34);
  for (const auto& [name, text] :
       testing::invalid_texts(rng, 3, " \xe3\x80 \xc2\x85\x85\xa0\xa0 \xe3\n'\xc5")) {
    for_each_kind([&](auto checks, const char* kind) {
      // Each path must cover every byte of these texts exactly once, whatever the malformed bytes
      // are.
      checks.expect_paths_cover(name + ", " + kind, text);
    });
  }
}

TEST(Cl100kIterator, StartsAtAnyOffset) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(35);
  std::vector<std::string> texts = {testing::random_unicode_text(rng, 6000)};
  // The English corpus is optional; when it loads, its first 12,000 bytes are added to the random
  // text.
  if (auto english = testing::load_data("text/en_gutenberg_sherlock_holmes.txt.xz")) {
    texts.push_back(english->substr(0, 12000));
  }
  for (const std::string& s : texts) {
    for_each_kind(
        [&](auto checks, const char* kind) { checks.expect_iterator_from_any_start(kind, s); });
  }
}

}  // namespace
}  // namespace vornalith
