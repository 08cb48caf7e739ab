// The engine against itself: every row of the path table, driven by builders that know the true
// pretoken starts of the text and leave random stretches undecided, must write exactly the
// records of the scalar step path.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pretokenize/fast/mod.h"
#include "pretokenize/fast/r50k.h"
#include "test_support.h"

namespace vornalith {
namespace {

// Builders from an oracle: the starts that repeated scalar matching gives, with undecided
// stretches chosen at random per block (the same block always gets the same answer).
struct Oracle {
  static inline std::vector<bool> starts;  // starts[i]: a pretoken starts at byte i
  static inline uint64_t seed = 0;
  static inline int undecided_per_mille = 0;

  static void prepare(const std::string& text) {
    starts.assign(text.size() + 1, false);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t pos = 0; pos < text.size(); pos = R50k::scalar_match(p, text.size(), pos)) {
      starts[pos] = true;
    }
  }
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos) {
    return R50k::scalar_match(text, len, pos);
  }
  static BlockBoundaries build(size_t len, size_t b) {
    if (b + kBuilderReach > len) return kUndecidedBlock;
    std::mt19937_64 rng(seed ^ (b * 0x9E3779B97F4A7C15ull));
    BlockBoundaries bb{0, 0};
    for (unsigned i = 0; i < 64; ++i) {
      if (int(rng() % 1000) < undecided_per_mille) {
        bb.undecided |= uint64_t(1) << i;
      } else if (starts[b + i]) {
        bb.starts |= uint64_t(1) << i;
      }
    }
    return bb;
  }
  static BlockBoundaries block_avx2(const uint8_t*, size_t len, size_t b) { return build(len, b); }
  static BlockBoundaries block_avx512(const uint8_t*, size_t len, size_t b) { return build(len, b); }
};

std::vector<PretokenRecord> run_fill(const std::string& text, bool block, bool crc) {
  const CacheSlot table[2] = {};  // the fills only prefetch from it
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  FastPretokenIter it = make_pretoken_iter(0, block);
  std::vector<PretokenRecord> all;
  PretokenRecord records[kPretokenBufferRecords];
  for (;;) {
    size_t n;
    const ChunkFill fill = block ? (crc ? block_fill<Oracle, KeyHash::Crc32c, BlockIsa::Avx2>
                                        : block_fill<Oracle, KeyHash::Multiply, BlockIsa::Avx2>)
                                 : (crc ? step_fill<Oracle, KeyHash::Crc32c, BlockIsa::Avx2>
                                        : step_fill<Oracle, KeyHash::Multiply, BlockIsa::Avx2>);
    n = fill(p, text.size(), it, records, table, 1);
    EXPECT_LE(n, PRETOKEN_CHUNK);
    all.insert(all.end(), records, records + n);
    if (n < PRETOKEN_CHUNK) break;
  }
  EXPECT_EQ(it.pos, text.size());
  return all;
}

void expect_same_records(const std::string& text) {
  Oracle::prepare(text);
  const bool crc_ok = has_sse42();
  const auto want = run_fill(text, false, false);
  // Records cover the text in order.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t pos = 0;
  for (const auto& r : want) {
    ASSERT_EQ(r.start, p + pos);
    pos += r.key_hi ? r.key_hi >> 56 : r.hash;
  }
  ASSERT_EQ(pos, text.size());
  for (bool crc : {false, true}) {
    if (crc && !crc_ok) continue;
    for (bool block : {false, true}) {
      const auto got = run_fill(text, block, crc);
      ASSERT_EQ(got.size(), want.size()) << "block " << block << " crc " << crc;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].start, want[i].start) << i;
        ASSERT_EQ(got[i].key_lo, want[i].key_lo) << i;
        ASSERT_EQ(got[i].key_hi, want[i].key_hi) << i;
        const bool long_piece = (got[i].key_lo | got[i].key_hi) == 0;
        const uint64_t h = long_piece ? want[i].hash
                           : crc      ? pretoken_key_hash(got[i].key_lo, got[i].key_hi)
                                      : pretoken_multiply_hash(got[i].key_lo, got[i].key_hi);
        ASSERT_EQ(got[i].hash, h) << i;
      }
    }
  }
}

std::string random_text(std::mt19937_64& rng, size_t size) {
  const char* parts[] = {"the", " cat", "'s", " ", "  ", "\n", "\n\n", "42", " 7", "!!", "\t",
                         "\xc3\xa9t\xc3\xa9", " \xe4\xb8\xad\xe6\x96\x87", "\xc2\xa0", "\xe3\x80\x80"};
  std::string s;
  while (s.size() < size) s += parts[rng() % (sizeof parts / sizeof *parts)];
  return s;
}

TEST(PretokenEngine, AllRowsWriteTheSameRecords) {
  auto rng = testing::make_rng(4);
  for (int round = 0; round < 30; ++round) {
    Oracle::seed = rng();
    Oracle::undecided_per_mille = std::vector<int>{0, 5, 50, 300, 1000}[round % 5];
    const size_t size = std::vector<size_t>{0, 1, 15, 63, 64, 69, 70, 200, 3000, 20000}[round % 10];
    SCOPED_TRACE(::testing::Message() << "round " << round << " size " << size);
    expect_same_records(random_text(rng, size));
  }
}

TEST(PretokenEngine, ExactChunkCounts) {
  Oracle::undecided_per_mille = 0;
  for (size_t pieces : {255, 256, 257, 512, 513}) {
    std::string text;
    for (size_t i = 0; i < pieces; ++i) text += i % 2 ? "ab" : "!";
    Oracle::prepare(text);
    const CacheSlot table[2] = {};  // the fills only prefetch from it
    FastPretokenIter it = make_pretoken_iter(0, true);
    PretokenRecord records[kPretokenBufferRecords];
    std::vector<size_t> counts;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (;;) {
      counts.push_back(block_fill<Oracle, KeyHash::Multiply, BlockIsa::Avx2>(
          p, text.size(), it, records, table, 1));
      if (counts.back() < PRETOKEN_CHUNK) break;
    }
    std::vector<size_t> want(pieces / 256, 256);
    want.push_back(pieces % 256);
    EXPECT_EQ(counts, want) << pieces;
  }
}

TEST(PretokenEngine, LongPretokensAndWindowLimits) {
  auto rng = testing::make_rng(5);
  for (int undecided : {0, 20}) {
    Oracle::undecided_per_mille = undecided;
    Oracle::seed = rng();
    // A 70,000-byte letter run between short pretokens, pretokens around the 0xFF80 window
    // distance, and a long text of short pretokens that crosses many windows.
    expect_same_records("a b " + std::string(70000, 'x') + " c!d");
    expect_same_records(std::string(70000, 'x'));
    expect_same_records(random_text(rng, 65400) + " " + std::string(300, 'q') + random_text(rng, 500));
    expect_same_records(std::string(65500, 'y') + " z " + std::string(65600, 'w') + "!");
    expect_same_records(random_text(rng, 300000));
  }
}

TEST(PretokenEngine, KeysNearTheEndComeFromAZeroedCopy) {
  // The text ends right after a short pretoken; a 16-byte read there would pass the end.
  const std::string text = std::string(100, ' ') + "x abc";
  Oracle::undecided_per_mille = 0;
  Oracle::prepare(text);
  auto recs = run_fill(text, true, false);
  const PretokenRecord& last = recs.back();
  EXPECT_EQ(last.key_lo, 0x63626120u);  // " abc"
  EXPECT_EQ(last.key_hi, uint64_t(4) << 56);
}

}  // namespace
}  // namespace vornalith
