/*
 * Checks that three merge paths give the same ids as a plain BPE loop: merge_piece over a
 * MergeMap, merge_piece over PairRanks, and merge_short_piece on raw bytes. naive_merge is the
 * reference. via_map and via_ranks take the input by value, run merge_piece with fresh scratch and
 * return the merged ids. Fixed small cases pin down how ties and priorities are handled, and
 * random vocabularies compare all paths over many piece lengths. The remaining tests cover the
 * 16-byte limit of merge_short_piece, byte remapping, and the id limits of build_pair_ranks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "bpe/merge.h"
#include "test_support.h"
#include "util/error.h"

namespace vornalith {
namespace {

// Textbook BPE: merge the leftmost adjacent pair of lowest priority until none has a merge.
std::vector<uint32_t> naive_merge(const MergeMap& merges, std::vector<uint32_t> ids) {
  for (;;) {
    // kNoMerge serves as "no candidate": any real merge id compares below it, so the scan keeps
    // the lowest id.
    uint32_t best = kNoMerge;
    size_t at = 0;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      const uint32_t m = lookup_pair(merges, ids[i], ids[i + 1]);
      // The strict < keeps the earlier position when two pairs have the same id, which is what
      // makes ties go left.
      if (m < best) best = m, at = i;
    }
    if (best == kNoMerge) return ids;
    // The merged id replaces the left id and the right one is erased. For example, {a, b, a, b}
    // with ab→300 becomes {300, a, b}, then {300, 300}.
    ids[at] = best;
    ids.erase(ids.begin() + at + 1);
  }
}

std::vector<uint32_t> via_map(const MergeMap& merges, std::vector<uint32_t> ids) {
  // Fresh scratch on every call, so no state carries over from an earlier piece.
  MergeScratch scratch;
  merge_piece(merges, ids, scratch);
  return ids;
}

std::vector<uint32_t> via_ranks(const PairRanks& ranks, std::vector<uint32_t> ids) {
  MergeScratch scratch;
  merge_piece(ranks, ids, scratch);
  return ids;
}

TEST(MergeEngine, SmallCases) {
  constexpr uint32_t a = 'a', b = 'b';
  struct Case {
    const char* name;
    MergeMap merges;
    std::vector<uint32_t> in, want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"single id", {{pair_key(a, b), 300}}, {a}, {a}},
      {"no merges apply", {{pair_key(a, b), 300}}, {b, a}, {b, a}},
      {"ties go left", {{pair_key(a, a), 300}}, {a, a, a}, {300, a}},
      {"priority before position", {{pair_key(b, a), 300}, {pair_key(a, b), 299}}, {b, a, b},
       {b, 299}},
      {"priority before position 2", {{pair_key(b, a), 299}, {pair_key(a, b), 300}}, {b, a, b},
       {299, b}},
      {"chains", {{pair_key(a, b), 300}, {pair_key(300, 300), 301}}, {a, b, a, b}, {301}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 512 lies above every id used in these cases (97, 98 and 299 to 301).
    auto ranks = build_pair_ranks(c.merges, 512);
    ASSERT_TRUE(ranks);
    EXPECT_EQ(via_map(c.merges, c.in), c.want);
    EXPECT_EQ(via_ranks(*ranks, c.in), c.want);
    // All inputs are byte values, so narrowing them to uint8_t keeps them unchanged for
    // merge_short_piece.
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    uint32_t out[16];
    // A null remap uses each byte as its own id, and null ranks make merge_short_piece use the
    // merge map.
    const size_t n = merge_short_piece(nullptr, nullptr, c.merges, bytes.data(), bytes.size(), out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want);
  }
}

TEST(MergeEngine, ShortPieceLengthLimit) {
  MergeMap merges;
  uint8_t bytes[17] = {};
  uint32_t out[16];
  // 16 bytes is the most merge_short_piece takes; 17 throws InternalFailure, and 0 bytes gives 0
  // ids.
  EXPECT_EQ(merge_short_piece(nullptr, nullptr, merges, bytes, 16, out), 16u);
  EXPECT_THROW(merge_short_piece(nullptr, nullptr, merges, bytes, 17, out), InternalFailure);
  EXPECT_EQ(merge_short_piece(nullptr, nullptr, merges, bytes, 0, out), 0u);
}

TEST(MergeEngine, ShortPieceUsesRemapping) {
  uint32_t remap[256];
  // Every byte id is shifted by 1000, so the merges below only apply if remapping happens first.
  for (uint32_t i = 0; i < 256; ++i) remap[i] = 1000 + i;
  MergeMap merges{{pair_key(1000 + 'x', 1000 + 'y'), 5000}};
  const uint8_t bytes[] = {'x', 'y', 'z'};
  uint32_t out[16];
  const size_t n = merge_short_piece(remap, nullptr, merges, bytes, 3, out);
  // x and y map to 1120 and 1121, which merge to 5000; z maps to 1122 and stays as it is.
  EXPECT_EQ(std::vector<uint32_t>(out, out + n), (std::vector<uint32_t>{5000, 1000 + 'z'}));
}

// A random vocabulary over a few symbols, so that long runs of merges happen. Merged ids are
// shuffled so priorities do not follow creation order, and the id range can reach past 2048 so
// the sparse table is exercised.
MergeMap random_merges(std::mt19937_64& rng, uint32_t symbols, uint32_t count, uint32_t first_id) {
  std::vector<uint32_t> new_ids(count);
  std::iota(new_ids.begin(), new_ids.end(), first_id);
  std::shuffle(new_ids.begin(), new_ids.end(), rng);
  std::vector<uint32_t> known;
  for (uint32_t s = 0; s < symbols; ++s) known.push_back(s);
  MergeMap merges;
  for (uint32_t i = 0; i < count; ++i) {
    // Pairs are drawn from the base symbols and from ids already created, so merges build on
    // merges and long chains form.
    const uint32_t l = known[rng() % known.size()], r = known[rng() % known.size()];
    // A repeated pair fails to emplace, and its new id is then never used, so the map can hold
    // fewer than count merges.
    if (merges.emplace(pair_key(l, r), new_ids[i]).second) known.push_back(new_ids[i]);
  }
  return merges;
}

TEST(MergeEngine, AgreesWithNaiveBpeOnRandomVocabularies) {
  auto rng = testing::make_rng(1);
  for (int round = 0; round < 40; ++round) {
    const uint32_t symbols = 2 + rng() % 4;
    // Ids from 256 reach at most 705, while ids from 3000 lie beyond the dense range.
    const uint32_t first_id = round % 2 ? 256 : 3000;  // dense-only ids, or sparse ids
    const MergeMap merges = random_merges(rng, symbols, 50 + rng() % 400, first_id);
    // The limit first_id + 500 lies above the largest new id, first_id + 449.
    auto ranks = build_pair_ranks(merges, first_id + 500);
    ASSERT_TRUE(ranks);
    // The lengths cluster around 16, the short-piece limit, and around 32.
    for (size_t len : {0, 1, 2, 5, 15, 16, 31, 32, 33, 34, 64, 200}) {
      std::vector<uint32_t> ids(len);
      for (auto& id : ids) id = rng() % symbols;
      const auto want = naive_merge(merges, ids);
      ASSERT_EQ(via_map(merges, ids), want) << "len " << len;
      ASSERT_EQ(via_ranks(*ranks, ids), want) << "len " << len;
      if (len <= 16) {
        std::vector<uint8_t> bytes(ids.begin(), ids.end());
        uint32_t out[16];
        size_t n = merge_short_piece(nullptr, nullptr, merges, bytes.data(), len, out);
        ASSERT_EQ(std::vector<uint32_t>(out, out + n), want);
        // The same bytes again, now with pair ranks passed in instead of null.
        n = merge_short_piece(nullptr, ranks.get(), merges, bytes.data(), len, out);
        ASSERT_EQ(std::vector<uint32_t>(out, out + n), want);
      }
    }
  }
}

TEST(PairRanks, BuildLimits) {
  MergeMap empty;
  auto r = build_pair_ranks(empty, 0);
  ASSERT_TRUE(r) << "an empty merge map still has pair ranks";
  EXPECT_EQ(r->sparse.size(), 64u);
  EXPECT_EQ(r->lookup(1, 2), kNoMerge);
  // 5000 looks up beyond the dense range, and an empty table still answers with no merge.
  EXPECT_EQ(r->lookup(5000, 2), kNoMerge);

  // A limit of 0x200000 ids is the largest accepted; one more is refused.
  EXPECT_TRUE(build_pair_ranks(empty, 0x200000));
  EXPECT_FALSE(build_pair_ranks(empty, 0x200001));

  MergeMap top{{pair_key(0x1FFFFF, 3), 0x1FFFFE}, {pair_key(4, 5), 0x1FFFFF}};
  auto ok = build_pair_ranks(top, 0x200000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lookup(0x1FFFFF, 3), 0x1FFFFEu);
  EXPECT_EQ(ok->lookup(4, 5), 0x1FFFFFu);
  // Pairs are ordered: (5, 4) is not (4, 5).
  EXPECT_EQ(ok->lookup(5, 4), kNoMerge);

  // An id of 0x200000 on either side of a pair, or as a merge result, is refused even when the
  // stated limit is small.
  for (auto too_big : {MergeMap{{pair_key(0x200000, 1), 7}}, MergeMap{{pair_key(1, 0x200000), 7}},
                       MergeMap{{pair_key(1, 2), 0x200000}}}) {
    EXPECT_FALSE(build_pair_ranks(too_big, 10));
  }
}

}  // namespace
}  // namespace vornalith
