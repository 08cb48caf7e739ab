/*
 * Tests PretokenCache and what it depends on: key packing and hashing, IdArena, and the packing of
 * id runs into slot values. A pretoken of up to 15 bytes packs into two words, with its bytes
 * stored little-endian across lo then hi and its length in the top byte of hi. pretoken_hash of
 * the two words places the key in the table. A value holds a short run inline, or sets kArenaFlag
 * and refers to a run appended to the arena. insert grows the table itself at a 3/4 load, while
 * add_shared, which concurrent workers use, never moves the table and stops at 7/8 until reserve
 * grows it. prefill_pretoken_cache fills a cache from vocabulary entries, and seed_added_tokens
 * then brings in added tokens.
 */
#include <gtest/gtest.h>

#include "bpe/mod.h"
#include "bpe/pretoken_cache.h"
#include "test_support.h"
#include "util/cpu.h"

#include <thread>
#include <vector>

namespace vornalith {
namespace {

TEST(PretokenCache, KeyAndBothHashesOfAbc) {
  const PretokenKey k = make_pretoken_key(reinterpret_cast<const uint8_t*>("abc"), 3);
  // The bytes pack little-endian into lo, so 'a' (0x61) is the lowest byte and "abc" gives
  // 0x636261.
  EXPECT_EQ(k.lo, 0x636261u);
  // Three bytes fit in lo, so hi holds only the length 3 in its top byte.
  EXPECT_EQ(k.hi, 0x0300000000000000u);
  EXPECT_EQ(pretoken_key_hash_portable(k.lo, k.hi), 0x11784B0Au);
  if (has_sse42()) {
    // The CRC instruction must give the same value as the portable bitwise version; it is checked
    // only on processors with SSE4.2.
    EXPECT_EQ(pretoken_key_hash(k.lo, k.hi), 0x11784B0Au);
  }
  EXPECT_EQ(pretoken_multiply_hash(k.lo, k.hi), 0x814A15F1BB921804u);
  EXPECT_EQ(pretoken_key_hash_portable(0, 0), 0u);
  EXPECT_EQ(pretoken_multiply_hash(0, 0), 0u);
}

TEST(PretokenCache, CrcInstructionMatchesBitwiseCrc) {
  if (!has_sse42()) GTEST_SKIP() << "processor without SSE4.2";
  auto rng = testing::make_rng(2);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t lo = rng(), hi = rng();
    ASSERT_EQ(pretoken_key_hash(lo, hi), pretoken_key_hash_portable(lo, hi));
  }
}

TEST(PretokenCache, KeyPacking) {
  const uint8_t bytes[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const PretokenKey k15 = make_pretoken_key(bytes, 15);
  EXPECT_EQ(k15.hi >> 56, 15u);
  // Bytes 8 to 14 fill the low seven bytes of hi, little-endian: '8' (0x38) is lowest and 'e'
  // (0x65) is highest.
  EXPECT_EQ(k15.hi & 0x00FFFFFFFFFFFFFFull, 0x65646362613938ull);
  // Exactly 8 bytes fill lo, so hi carries the length alone.
  EXPECT_EQ(make_pretoken_key(bytes, 8).hi, uint64_t(8) << 56);
}

TEST(PretokenCache, CapacityFromExpectedEntries) {
  struct Case {
    size_t entries, hint;
    uint64_t capacity;
  };
  // Capacity is a power of two of at least 65536 that keeps the entries below 3/4: 49151 fits in
  // 65536 (3/4 is 49152), but 49152 needs 131072. A hint raises the capacity to a power of two no
  // smaller than the hint, so 65537 gives 131072.
  for (const Case& c : {Case{0, 0, 65536}, Case{49151, 0, 65536}, Case{49152, 0, 131072},
                        Case{10, 65537, 131072}, Case{10, 4194304, 4194304}}) {
    PretokenCache cache = PretokenCache::alloc(c.entries, c.hint);
    EXPECT_EQ(cache.capacity(), c.capacity) << c.entries << " entries, hint " << c.hint;
    // Capacity is a power of two, so a slot index is the hash masked by capacity - 1.
    EXPECT_EQ(cache.mask(), c.capacity - 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cache.slots()) % (2u << 20), 0u) << "2 MiB aligned";
  }
}

TEST(PretokenCache, GrowsAtThreeQuartersAndKeepsEveryKey) {
  PretokenCache cache = PretokenCache::alloc(0, 0);
  auto key_of = [](uint64_t i) { return PretokenKey{i * 0x9E3779B97F4A7C15ull, (8ull << 56) | i}; };
  for (uint64_t i = 0; i < 49153; ++i) {
    const PretokenKey k = key_of(i);
    cache.insert(k.lo, k.hi, pretoken_hash(k.lo, k.hi), 1 | (i << 8), 0);
    // The first 49152 keys, 3/4 of 65536, fit; the 49153rd doubles the table.
    ASSERT_EQ(cache.capacity(), i < 49152 ? 65536u : 131072u) << "after key " << i + 1;
  }
  EXPECT_EQ(cache.items(), 49153u);
  for (uint64_t i = 0; i < 49153; ++i) {
    const PretokenKey k = key_of(i);
    CacheSlot* s = cache.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
    ASSERT_NE(s, nullptr) << "key " << i;
    ASSERT_EQ(s->value, 1 | (i << 8));
  }
  // Overwriting an entry keeps the count.
  const PretokenKey k = key_of(7);
  // Inserting an existing key replaces its value in place.
  cache.insert(k.lo, k.hi, pretoken_hash(k.lo, k.hi), 2, 0);
  EXPECT_EQ(cache.items(), 49153u);
  EXPECT_EQ(cache.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr)->value, 2u);
}

TEST(PretokenCache, InlineAndArenaValuesReadBack) {
  const std::vector<std::vector<uint32_t>> runs = {
      {5}, {1, 2}, {1, 2, 3, 4}, {0xFFFFFF, 7}, {0x1000000}, {1, 2, 3, 4, 5}, {9, 0x1000000, 3}};
  IdArena arena;
  const uint32_t first = 42;
  uint64_t first_offset = 1;
  // The first run lands at offset 0, so every run appended later has a nonzero offset.
  ASSERT_TRUE(arena.append(&first, 1, first_offset));
  EXPECT_EQ(first_offset, 0u);
  for (const auto& run : runs) {
    uint64_t value, extra;
    ASSERT_TRUE(pack_ids(run.data(), run.size(), arena, value, extra));
    // A run is stored inline only when it has at most four ids and its first id fits in 24 bits.
    const bool inline_form = run.size() <= 4 && run[0] <= 0xFFFFFF;
    EXPECT_EQ((value & kArenaFlag) == 0, inline_form);
    std::vector<uint32_t> out;
    unpack_ids(value, extra, arena, out);
    EXPECT_EQ(out, run);
  }
  // The first run still reads 42 after all later appends.
  EXPECT_EQ(*arena.run(0), 42u) << "runs are appended, never moved";
}

TEST(PretokenCache, FullArenaLeavesRunUncached) {
  IdArena arena;
  const uint32_t ten[10] = {};
  uint64_t offset = 0;
  ASSERT_TRUE(arena.append(ten, 10, offset));
  const uint32_t run[5] = {1, 2, 3, 4, 5};
  uint64_t value = 0, extra = 0;
  // 10 ids used plus 5 new gives 15, within a limit of 15. A second append would reach 20, which
  // is over 19, so that run is refused.
  EXPECT_TRUE(pack_ids(run, 5, arena, value, extra, /*arena_limit=*/15));
  EXPECT_FALSE(pack_ids(run, 5, arena, value, extra, /*arena_limit=*/19));
  EXPECT_EQ(arena.size(), 15u) << "a refused run appends nothing";
  const uint32_t small[2] = {1, 2};
  // Two ids go inline, so the arena limit does not apply.
  EXPECT_TRUE(pack_ids(small, 2, arena, value, extra, 15)) << "inline runs need no arena";
}

TEST(IdArena, RunsStayWholeAndInPlace) {
  IdArena arena;
  // Fills the first segment to within 3 ids of its end.
  std::vector<uint32_t> near_full(IdArena::kSegmentIds - 3, 7);
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(arena.append(near_full.data(), near_full.size(), a));
  const uint32_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(arena.append(five, 5, b));
  // Five ids do not fit in the 3 that remain, so the run starts the second segment and the
  // leftover space stays unused.
  EXPECT_EQ(b, IdArena::kSegmentIds) << "a run that would straddle two segments starts the next";
  std::vector<uint32_t> huge(IdArena::kSegmentIds + 1);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = uint32_t(i);
  ASSERT_TRUE(arena.append(huge.data(), huge.size(), c));
  EXPECT_EQ(c, 2 * IdArena::kSegmentIds) << "a run longer than a segment gets a block of its own";
  // Four segments in all: the first, the one holding the five ids, and two for the run of
  // kSegmentIds + 1 ids.
  EXPECT_EQ(arena.size(), 4 * IdArena::kSegmentIds);
  EXPECT_EQ(std::vector<uint32_t>(arena.run(b), arena.run(b) + 5),
            std::vector<uint32_t>(five, five + 5));
  EXPECT_EQ(std::vector<uint32_t>(arena.run(c), arena.run(c) + huge.size()), huge);
  // The first run is still whole, including its last id.
  EXPECT_EQ(arena.run(a)[near_full.size() - 1], 7u);
}

// Workers share one cache and one arena: entries added from several threads at once, some of
// the same keys, all read back with their own ids.
TEST(PretokenCache, ThreadsAddEntriesAtOnce) {
  PretokenCache cache = PretokenCache::alloc(0, 0);
  IdArena arena;
  constexpr uint64_t kKeys = 20000;
  auto key_of = [](uint64_t i) { return PretokenKey{i * 0x9E3779B97F4A7C15ull, (9ull << 56) | i}; };
  auto ids_of = [](uint64_t i) {
    // Runs of 1 to 7 ids, so 1 to 4 are stored inline and 5 to 7 go to the arena, since every id
    // is below 2^24.
    return std::vector<uint32_t>(1 + i % 7, uint32_t(i));  // inline and arena forms
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Each thread adds three quarters of the keys, from its own starting point.
      for (uint64_t n = 0; n < 3 * kKeys / 4; ++n) {
        const uint64_t i = (n + uint64_t(w) * kKeys / 4) % kKeys;
        const PretokenKey k = key_of(i);
        const uint64_t h = pretoken_hash(k.lo, k.hi);
        // Two workers can both miss a key and both add it, which is why the count below is checked
        // only as a minimum.
        if (cache.find(k.lo, k.hi, h, nullptr)) continue;
        const std::vector<uint32_t> ids = ids_of(i);
        uint64_t value, extra;
        // A key added twice appends two equal runs to the arena, and either one reads back the
        // same ids.
        ASSERT_TRUE(pack_ids(ids.data(), ids.size(), arena, value, extra));
        cache.add_shared(k.lo, k.hi, h, value, extra);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(cache.items(), kKeys);
  for (uint64_t i = 0; i < kKeys; ++i) {
    const PretokenKey k = key_of(i);
    const CacheSlot* s = cache.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
    ASSERT_NE(s, nullptr) << i;
    std::vector<uint32_t> ids;
    unpack_ids(s->value, s->extra, arena, ids);
    ASSERT_EQ(ids, ids_of(i)) << i;
  }
}

TEST(PretokenCache, SharedAddsStopAtSevenEighthsAndReserveGrows) {
  PretokenCache cache = PretokenCache::alloc(0, 0);
  auto add = [&](uint64_t i) {
    const PretokenKey k{i + 1, (3ull << 56) | i};
    cache.add_shared(k.lo, k.hi, pretoken_hash(k.lo, k.hi), 1, 0);
  };
  // 65536 adds into 65536 slots: capacity stays fixed, and adds past the limit are dropped.
  for (uint64_t i = 0; i < 65536; ++i) add(i);
  EXPECT_EQ(cache.capacity(), 65536u) << "a shared table never moves";
  // 7/8 of 65536 is 57344.
  EXPECT_EQ(cache.items(), 57344u) << "7/8 of the slots";
  // Even reserving room for 1000 more grows the table, because it already holds more than 3/4 of
  // 65536. Every key that was kept must still be found afterwards.
  cache.reserve(1000);
  EXPECT_EQ(cache.capacity(), 131072u);
  for (uint64_t i = 0; i < 57344; ++i) {
    const PretokenKey k{i + 1, (3ull << 56) | i};
    ASSERT_NE(cache.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr), nullptr) << i;
  }
}

Vocabulary vocab_of(const std::vector<std::string>& entries) {
  Vocabulary v;
  for (const auto& e : entries) v.entries.push_back(make_shared_bytes(e));
  return v;
}

TEST(PretokenCache, PrefillEntries) {
  // ids: bytes 0..255, then "ab"=256 via merge, a 15-byte and a 16-byte entry, a duplicate of "ab".
  std::vector<std::string> entries;
  for (int b = 0; b < 256; ++b) entries.push_back(std::string(1, char(b)));
  entries.push_back("ab");
  entries.push_back("abcdefghijklmno");   // 15 bytes: cached (as its merge result)
  entries.push_back("abcdefghijklmnop");  // 16 bytes: never cached
  entries.push_back("ab");                // duplicate bytes: one cache entry
  const Vocabulary vocab = vocab_of(entries);
  MergeMap merges{{pair_key('a', 'b'), 256}};
  const EncoderMap encoder = build_token_id_map(vocab);
  // The id limit is the vocabulary size, 260.
  auto ranks = build_pair_ranks(merges, vocab.size());

  auto find = [](const PretokenCache& c, std::string_view s) -> const CacheSlot* {
    const PretokenKey k = make_pretoken_key(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return c.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
  };
  for (bool ignore_merges : {false, true}) {
    SCOPED_TRACE(ignore_merges);
    IdArena arena;
    // A null remap uses each byte as its own id.
    PretokenCache cache =
        prefill_pretoken_cache(vocab, nullptr, ranks.get(), merges, ignore_merges, encoder, arena);
    // The duplicate "ab" adds no second entry, and the 16-byte entry is left out.
    EXPECT_EQ(cache.items(), 256u + 2) << "bytes, ab once, the 15-byte entry";
    EXPECT_EQ(find(cache, "abcdefghijklmnop"), nullptr);
    std::vector<uint32_t> ids;
    unpack_ids(find(cache, "ab")->value, find(cache, "ab")->extra, arena, ids);
    // With ignore_merges the encoder's id (the later duplicate, 259) wins; else the merge result.
    EXPECT_EQ(ids, std::vector<uint32_t>{ignore_merges ? 259u : 256u});
    ids.clear();
    const CacheSlot* s15 = find(cache, "abcdefghijklmno");
    unpack_ids(s15->value, s15->extra, arena, ids);
    if (ignore_merges) {
      // With ignore_merges the 15-byte entry maps to its own vocabulary id, 257.
      EXPECT_EQ(ids, std::vector<uint32_t>{257});
    } else {
      EXPECT_EQ(ids.size(), 14u) << "ab merged, then 13 single bytes: arena form";
      EXPECT_TRUE(s15->value & kArenaFlag);
    }
  }
}

TEST(PretokenCache, SeedAddedTokens) {
  std::vector<std::string> entries;
  for (int b = 0; b < 256; ++b) entries.push_back(std::string(1, char(b)));
  entries.push_back("<s>");
  const Vocabulary vocab = vocab_of(entries);
  MergeMap merges;
  const EncoderMap encoder = build_token_id_map(vocab);
  IdArena arena;
  PretokenCache cache =
      prefill_pretoken_cache(vocab, nullptr, nullptr, merges, false, encoder, arena);
  const std::vector<AddedToken> added = {{make_shared_bytes("<s>"), 999},
                                         {make_shared_bytes("<unknown>"), 1000}};
  const uint64_t before = cache.items();
  // "<s>" is already cached by the prefill, and "<unknown>" is no encoder key, so the count must
  // not change.
  seed_added_tokens(added, encoder, cache, arena);
  EXPECT_EQ(cache.items(), before) << "a content that is no encoder key changes nothing";
  const PretokenKey k = make_pretoken_key(reinterpret_cast<const uint8_t*>("<s>"), 3);
  const CacheSlot* s = cache.find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
  std::vector<uint32_t> ids;
  unpack_ids(s->value, s->extra, arena, ids);
  EXPECT_EQ(ids, std::vector<uint32_t>{256}) << "the encoder's id, not the added token's";
}

}  // namespace
}  // namespace vornalith
