// The kind-0 block path against the scalar matcher: the block builders (AVX2 and AVX-512 alike)
// checked block by block against the pretoken starts that scalar matching finds, and every way of
// cutting a text (scalar fill, step fill on the block path, block fill, the iterator from any
// start) checked to give the same pretokens. Texts live in buffers of their exact size, so that a
// sanitizer build sees any read past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pretokenize/fast/mod.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using namespace vornalith::testing;
using Checks = KindChecks<R50k>;

constexpr size_t kBlock = kBlockBytes;

// The checks of every kind at every block offset, and one of kind 0: on valid UTF-8 the first
// block of a text marks a decided start at bit 0.
void check_every_offset(const std::string& name, const std::string& text) {
  Checks::check_every_offset(name, text);
  if (!valid_utf8(text) || text.size() < kBuilderReach || supported_isas().empty()) return;
  const ExactText t(text);
  const BlockBoundaries bb = Checks::build(supported_isas()[0], t.data(), t.size(), 0);
  EXPECT_TRUE(bb.starts & 1) << name
                             << ": block at 0: bit 0 of the first block is no start (starts "
                             << hex(bb.starts) << ", undecided " << hex(bb.undecided) << ")";
}

// ---------------------------------------------------------------------------------------------
// The builders on hand-made blocks.

class R50kBuilder : public BuilderTest {};

TEST_P(R50kBuilder, HandMadeBlocks) {
  struct Case {
    std::string name;
    std::string text;
    size_t p;
    BlockBoundaries want;
  };
  const std::string letters60(60, 'x'), letters61(61, 'x'), letters62(62, 'x'), letters63(63, 'x');
  const std::string ideographic_space = "\xe3\x80\x80", nbsp = "\xc2\xa0";
  const std::vector<Case> cases = {
      {"69 bytes from the block start", std::string(69, 'a'), 0, kUndecidedBlock},
      {"70 bytes from the block start", std::string(70, 'a'), 0, {bits({0}), 0}},
      {"69 bytes from a later block", std::string(133, 'a'), 64, kUndecidedBlock},
      {"words, a comma and a contraction",
       "Hello world, it's " + letters60,
       0,
       {bits({0, 5, 11, 12, 15, 17}), 0}},
      {"a letter continues a letter run", std::string(64 + 70, 'a'), 64, {0, 0}},
      {"a letter after a space", letters63 + " " + std::string(70, 'a'), 64, {0, 0}},
      {"an apostrophe near the block end",
       letters61 + "'s" + letters60,
       0,
       {bits({0}), bits({61, 62, 63})}},
      {"a contraction ending at the block end",
       letters60 + "'ll" + letters60,
       0,
       {bits({0, 60, 63}), 0}},
      {"a space before a letter after the block",
       letters63 + " b" + letters60,
       0,
       {bits({0, 63}), 0}},
      {"two spaces across the block end", letters63 + "  b" + letters60, 0, {bits({0, 63}), 0}},
      {"whitespace going on past the block end",
       letters62 + "\t \t" + letters60,
       0,
       {bits({0, 62}), 0}},
      {"NBSP ending at the block end", letters62 + nbsp + "b" + letters60, 0, {bits({0, 62}), 0}},
      {"U+3000 across the block end",
       letters63 + ideographic_space + std::string(68, 'b'),
       0,
       {bits({0}), bits({62, 63})}},
      {"U+3000 across the block start",
       letters63 + ideographic_space + std::string(68, 'b'),
       64,
       {0, bits({0, 1, 2})}},
      {"a letter across the block start",
       letters63 + "\xc3\xa9" + std::string(69, 'b'),
       64,
       {0, 0}},
      {"a stray continuation byte",
       std::string(30, 'a') + "\x80" + std::string(60, 'a'),
       0,
       {bits({0}), bits({29, 30, 31})}},
      {"a space before a multi-byte letter",
       letters62 + " \xc3\xa9" + letters60,
       0,
       {bits({0, 62}), 0}},
  };
  for (const Case& c : cases) {
    const ExactText t(c.text);
    const BlockBoundaries got = Checks::build(GetParam(), t.data(), t.size(), c.p);
    EXPECT_EQ(hex(got.starts), hex(c.want.starts)) << c.name;
    EXPECT_EQ(hex(got.undecided), hex(c.want.undecided)) << c.name;
  }
}

INSTANTIATE_BUILDER_TESTS(R50kBuilder);

// ---------------------------------------------------------------------------------------------
// The builders on whole texts, at every offset.

TEST(R50kBlocks, EveryOffsetOfTheCorpora) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, [](const std::string& name, const std::string& text) {
    EXPECT_TRUE(valid_utf8(text)) << name;
    check_every_offset(name, text);
  });
}

TEST(R50kBlocks, EveryOffsetOfRandomText) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(21);
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_unicode_text(rng, 20000);
    ASSERT_TRUE(valid_utf8(text));
    check_every_offset("random text " + std::to_string(round), text);
  }
}

TEST(R50kBlocks, EveryOffsetOfRandomBytes) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(22);
  for (int round = 0; round < 40; ++round) {
    check_every_offset("random bytes " + std::to_string(round), random_bytes(rng, 20000));
  }
  check_every_offset("continuation bytes", std::string(5000, '\x80') + std::string(5000, '\xbf'));
}

// Runs of whitespace, digits, apostrophes and multi-byte spaces that start near a block edge,
// after and before characters of every class.
std::vector<std::string> edge_texts() {
  return block_edge_texts({
      .first_at = kBlock + 56,
      .last_at = kBlock + 71,
      .prefixes = {"a", " ", "1", "!", "\xc3\xa9", "\xe3\x80\x80"},
      .runs = {" ", "\t", "\n", "\r\n", "7", "'", "'s", "'ll", "\xc2\xa0", "\xe3\x80\x80",
               "\xe2\x80\xa8", "\xc2\x85", " \xc2\xa0", "!", "\xf0\x9f\x98\x80"},
      .max_repeat = 3,
      .followers = {"b", " b", "1", "!", "\xc2\xa0x", "\xe3\x80\x80x", "'s", "\n", "\xc3\xa9",
                    "'ve"},
      .tails = {kEdgeFiller + kEdgeFiller + kEdgeFiller},
  });
}

TEST(R50kBlocks, RunsAtBlockEdges) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  const auto texts = edge_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    check_every_offset("edge text " + std::to_string(i), texts[i]);
    Checks::expect_paths_agree("edge text " + std::to_string(i), texts[i]);
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Fills and the iterator.

TEST(R50kBlockFill, CorporaGiveTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, [](const std::string& name, const std::string& text) {
    Checks::expect_paths_agree(name, text);
  });
}

TEST(R50kBlockFill, RandomTextGivesTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(23);
  for (const auto& [name, text] : random_texts_of_sizes(rng, 5)) {
    Checks::expect_paths_agree(name, text);
  }
  // A pretoken longer than a window, and pretokens of every length around it.
  Checks::expect_paths_agree("long letter run", "a b " + std::string(70000, 'x') + " c!d");
  std::string long_spaces = "a";
  long_spaces.append(70000, ' ').append("b ").append(300, '7');
  Checks::expect_paths_agree("long space run", long_spaces);
}

TEST(R50kBlockFill, InvalidBytesAreCoveredOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(24);
  for (const auto& [name, text] : invalid_texts(rng, 4, " \xe3\x80 \xc2\x85\x85\xa0\xa0 \xe3")) {
    Checks::expect_paths_cover(name, text);
  }
}

TEST(R50kIterator, StartsAtAnyOffset) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = make_rng(25);
  std::vector<std::string> texts = {random_unicode_text(rng, 6000)};
  if (auto english = load_data("text/en_gutenberg_sherlock_holmes.txt.xz")) {
    texts.push_back(prefix_at_char(*english, 12000));
  }
  for (const std::string& s : texts) {
    Checks::expect_iterator_from_any_start("text of " + std::to_string(s.size()), s);
    // Pretokens start at every offset modulo 64, so the iterator was tried from each.
    const ExactText t(s);
    std::vector<bool> tried(kBlock, false);
    tried[0] = true;
    for (uint64_t e : Checks::scalar_ends(t)) {
      if (e < t.size()) tried[e % kBlock] = true;
    }
    EXPECT_EQ(std::count(tried.begin(), tried.end(), false), 0)
        << "an offset modulo 64 was not tried";
  }
}

// A kind that counts how often each grid block is built.
struct CountingR50k {
  static inline std::vector<uint32_t> builds;
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos) {
    return R50k::scalar_match(text, len, pos);
  }
  static void count(size_t b) {
    if (b % kBlock == 0 && b / kBlock < builds.size()) ++builds[b / kBlock];
  }
  static BlockBoundaries block_avx2(const uint8_t* text, size_t len, size_t b) {
    count(b);
    return R50k::block_avx2(text, len, b);
  }
  static BlockBoundaries block_avx512(const uint8_t* text, size_t len, size_t b) {
    count(b);
    return R50k::block_avx512(text, len, b);
  }
};

// Ordinary text stays on the fast path: each block is built about once (again only where a chunk
// of 256 records ends inside it), not once per pretoken.
TEST(R50kBlockFill, EachBlockIsBuiltAboutOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  VORNALITH_DATA_OR_SKIP(text, "text/en_gutenberg_moby_dick.txt.xz");
  const ExactText t(text);
  const size_t blocks = t.size() / kBlock;
  for (bool block_path_fill : {true, false}) {
    CountingR50k::builds.assign(blocks, 0);
    const FillRun run =
        KindChecks<CountingR50k>::run_fill(t, block_path_fill ? FillPath::Block : FillPath::Step,
                                           KeyHash::Multiply, supported_isas().back());
    const size_t chunks = run.counts.size() - 1;  // the calls that returned a full chunk
    size_t total = 0, most = 0;
    for (uint32_t n : CountingR50k::builds) {
      total += n;
      most = std::max<size_t>(most, n);
    }
    const std::string what = block_path_fill ? "block fill" : "step fill";
    EXPECT_LE(total, blocks + chunks + blocks / 100) << what << ": " << blocks << " blocks";
    EXPECT_GE(total, blocks - blocks / 100) << what;
    EXPECT_LE(most, 2u) << what;
  }
}

}  // namespace
}  // namespace vornalith
