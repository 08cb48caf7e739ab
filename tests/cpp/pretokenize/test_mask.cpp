// The AVX2 and AVX-512 block classifiers against the byte-at-a-time reference, and all three
// against hand-made blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pretokenize/fast/mask.h"
#include "pretokenize/kind_checks.h"
#include "test_support.h"
#include "util/cpu.h"

namespace vornalith {
namespace {

using testing::bits;

constexpr size_t kBlock = 64;

std::vector<BlockClassMasks> classifiers(const uint8_t* text, size_t pos) {
  std::vector<BlockClassMasks> out{classify_block_scalar(text, pos)};
  if (avx2_bundle()) out.push_back(classify_block_avx2(text, pos));
  if (avx512_bundle()) out.push_back(classify_block_avx512(text, pos));
  return out;
}

void expect_equal(const BlockClassMasks& a, const BlockClassMasks& b, const std::string& where) {
  EXPECT_EQ(a.letter, b.letter) << where;
  EXPECT_EQ(a.digit, b.digit) << where;
  EXPECT_EQ(a.space, b.space) << where;
  EXPECT_EQ(a.other_ws, b.other_ws) << where;
  EXPECT_EQ(a.newline, b.newline) << where;
  EXPECT_EQ(a.non_ascii, b.non_ascii) << where;
  EXPECT_EQ(a.apostrophe, b.apostrophe) << where;
}

// A 64-byte block from text, padded with '!' (a byte in no mask).
std::vector<uint8_t> block_of(const std::string& text) {
  std::vector<uint8_t> b(kBlock, '!');
  std::memcpy(b.data(), text.data(), std::min(text.size(), kBlock));
  return b;
}

TEST(BlockClassifier, HandMadeBlocks) {
  struct Case {
    std::string text;
    BlockClassMasks want;
  };
  const uint64_t all = ~uint64_t(0);
  const std::vector<Case> cases = {
      {std::string(64, 'q'), {all, 0, 0, 0, 0, 0, 0}},
      // The neighbours of the letter and digit ranges, 0x7F, 0x1F and 0x21 are in no mask.
      {"@[`{/:\x7f\x1f!AZaz09", {bits({9, 10, 11, 12}), bits({13, 14}), 0, 0, 0, 0, 0}},
      {"\x09\x0a\x0b\x0c\x0d\x20\x08\x0e", {0, 0, bits({5}), bits({0, 2, 3}), bits({1, 4}), 0, 0}},
      {"\xc2\xa0\xc2\x85'x\xff\x80", {bits({5}), 0, 0, 0, 0, bits({0, 1, 2, 3, 6, 7}), bits({4})}},
      // Bits 31 and 32 come from different halves of the AVX2 load.
      {std::string(31, '!') + "a1 '\n\x80",
       {bits({31}), bits({32}), bits({33}), 0, bits({35}), bits({36}), bits({34})}},
  };
  for (const Case& c : cases) {
    const auto block = block_of(c.text);
    for (const BlockClassMasks& got : classifiers(block.data(), 0)) {
      expect_equal(got, c.want, c.text);
    }
  }
}

// Every byte value at every position of the block, at every load alignment, and random blocks,
// whose masks are also disjoint.
void expect_matches_reference(BlockClassMasks (*classify)(const uint8_t*, size_t)) {
  std::vector<uint8_t> text(256 + 2 * kBlock);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * 7 + 3);
  for (size_t pos = 0; pos + kBlock <= text.size(); ++pos) {
    expect_equal(classify(text.data(), pos), classify_block_scalar(text.data(), pos),
                 "pos " + std::to_string(pos));
  }
  auto rng = testing::make_rng(11);
  std::vector<uint8_t> noise(kBlock);
  for (int round = 0; round < 2000; ++round) {
    for (uint8_t& b : noise) b = uint8_t(rng());
    const BlockClassMasks m = classify(noise.data(), 0);
    expect_equal(m, classify_block_scalar(noise.data(), 0),
                 "random round " + std::to_string(round));
    const uint64_t masks[] = {m.letter,  m.digit,     m.space,     m.other_ws,
                              m.newline, m.non_ascii, m.apostrophe};
    uint64_t seen = 0;
    for (uint64_t x : masks) {
      ASSERT_EQ(seen & x, 0u) << "the masks overlap";
      seen |= x;
    }
  }
}

TEST(BlockClassifier, Avx2MatchesReferenceOnEveryByteAtEveryPosition) {
  if (!avx2_bundle()) GTEST_SKIP() << "the processor has no AVX2 bundle";
  expect_matches_reference(classify_block_avx2);
}

TEST(BlockClassifier, Avx512MatchesReferenceOnEveryByteAtEveryPosition) {
  if (!avx512_bundle()) GTEST_SKIP() << "the processor has no AVX-512 bundle";
  expect_matches_reference(classify_block_avx512);
}

}  // namespace
}  // namespace vornalith
