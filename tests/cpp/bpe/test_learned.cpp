/*
 * Tests the shared store of learned pretokens: lookups in LongPretokenMap by bytes and hash, its
 * fill limit, and LearnedPretokens while several threads use it at once. found_ids wraps map.find,
 * turning its pointer-and-count result into a vector that is empty when nothing matches. In the
 * threaded test, workers read pretoken_cache and long_pretoken_map and add entries through
 * add_short and add_long while undersized tables are replaced. A LearnedUse scopes each use of the
 * store and, given an expected input size in bytes, may grow the tables when it is built. The last
 * test checks that a second use made while the first still holds the store does not grow the
 * tables, and that a later lone use does.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bpe/learned.h"
#include "test_support.h"

namespace vornalith {
namespace {

std::vector<uint32_t> found_ids(const LongPretokenMap& map, const IdArena& arena,
                                const std::string& bytes, uint64_t hash) {
  // count is an out-parameter filled by find; it is read only when the returned pointer is
  // non-null.
  uint32_t count = 0;
  const uint32_t* ids = map.find(bytes, hash, arena, count);
  // The ids point into the arena, so they are copied out here. An empty vector stands for "not
  // found", which means callers cannot tell an entry with an empty run from a missing one.
  return ids ? std::vector<uint32_t>(ids, ids + count) : std::vector<uint32_t>{};
}

TEST(LongPretokenMap, FindsByBytesAcrossCollisionsAndCopies) {
  IdArena arena;
  LongPretokenMap map;
  const std::string a(16, 'a'), b(17, 'b'), c(40, 'c');
  const std::vector<uint32_t> ids_a = {1, 2}, ids_b = {3}, ids_c = {4, 5, 6};
  // a and b share one hash: the bytes tell them apart.
  map.add_shared(a, 77, ids_a.data(), ids_a.size(), arena);
  map.add_shared(b, 77, ids_b.data(), ids_b.size(), arena);
  map.add_shared(c, LongPretokenMap::hash_of(c), ids_c.data(), ids_c.size(), arena);
  // Adding a again with other ids must neither replace the entry nor add a second one: the size
  // stays 3 and a still finds ids_a.
  map.add_shared(a, 77, ids_b.data(), ids_b.size(), arena);  // present: the first entry stays
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(found_ids(map, arena, a, 77), ids_a);
  EXPECT_EQ(found_ids(map, arena, b, 77), ids_b);
  EXPECT_EQ(found_ids(map, arena, c, LongPretokenMap::hash_of(c)), ids_c);
  // This key has the same hash 77 but different bytes, so the lookup walks past both colliding
  // entries and returns null.
  EXPECT_TRUE(found_ids(map, arena, std::string(16, 'z'), 77).empty());
  // These bytes have the same length and hash as a and differ only in the last byte, so only a
  // full byte comparison rejects them.
  EXPECT_TRUE(found_ids(map, arena, std::string(15, 'a') + "b", 77).empty()) << "same length";

  // The copy places every entry again in a table four times the minimum. Its ids stay in the same
  // arena, which is why lookups on the copy are still given arena.
  const auto copy = map.copy_with_capacity(4 * LongPretokenMap::kMinCapacity);
  EXPECT_EQ(copy->size(), 3u);
  EXPECT_EQ(found_ids(*copy, arena, a, 77), ids_a);
  EXPECT_EQ(found_ids(*copy, arena, b, 77), ids_b);
  EXPECT_EQ(found_ids(*copy, arena, c, LongPretokenMap::hash_of(c)), ids_c);
}

TEST(LongPretokenMap, AddsStopAtSevenEighths) {
  IdArena arena;
  LongPretokenMap map;
  const uint32_t id = 9;
  // kMinCapacity distinct adds into a map of minimal size, more than the map will accept.
  for (uint64_t i = 0; i < LongPretokenMap::kMinCapacity; ++i) {
    const std::string bytes = "pretoken number " + std::to_string(i);
    map.add_shared(bytes, LongPretokenMap::hash_of(bytes), &id, 1, arena);
  }
  // add_shared drops new entries once 7/8 of the slots are used, and needs_growth then reports
  // true.
  EXPECT_EQ(map.size(), 7 * LongPretokenMap::kMinCapacity / 8);
  EXPECT_TRUE(map.needs_growth());
}

// Workers add to one store at once, from tables far too small, so the tables are replaced while
// others read and write them. Whatever is found afterwards carries its own ids, and an entry is
// lost only if it was added while its table was being copied.
TEST(LearnedPretokens, TablesGrowWhileThreadsAddAndRead) {
  LearnedPretokens learned;
  // 120000 short keys and 20000 long pretokens, with growth left entirely to the workers.
  constexpr uint64_t kShort = 120000, kLong = 20000;
  auto short_key = [](uint64_t i) {
    // The top byte of hi is 11, in the place a packed key keeps its length; i in the low bits
    // makes every key distinct.
    return PretokenKey{i * 0x9E3779B97F4A7C15ull + 1, (11ull << 56) | i};
  };
  auto long_bytes = [](uint64_t i) { return "a long pretoken, number " + std::to_string(i); };
  std::atomic<bool> wrong{false};
  {
    // An expected size of 0 asks for no growth, so the tables start at their minimum and must be
    // replaced while the workers run.
    const LearnedUse use(learned, 0);  // no growth up front
    std::vector<std::thread> threads;
    for (uint64_t w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (uint64_t n = 0; n < kShort; ++n) {
          // Each worker starts a quarter further along and wraps around (worker 2 begins at i =
          // 60000), so the workers overlap and race to add the same keys.
          const uint64_t i = (n + w * kShort / 4) % kShort;
          const PretokenKey k = short_key(i);
          const uint64_t h = pretoken_hash(k.lo, k.hi);
          if (const CacheSlot* s = learned.pretoken_cache().find(k.lo, k.hi, h, nullptr)) {
            // A found slot must hold the value of its own key: 1 in the low byte and i from bit 8
            // upward.
            if (slot_word(s->value) != (1 | (i << 8))) wrong = true;
            continue;
          }
          learned.add_short(k.lo, k.hi, h, 1 | (i << 8), 0);
          // Every sixth new short key also touches a long pretoken. j = i % kLong, so several i
          // share one j and race to add the same long entry.
          if (n % 6 == 0) {
            const uint64_t j = i % kLong;
            const std::string bytes = long_bytes(j);
            const uint64_t lh = LongPretokenMap::hash_of(bytes);
            const std::vector<uint32_t> ids = {uint32_t(j), uint32_t(j) + 1};
            const std::vector<uint32_t> seen =
                found_ids(learned.long_pretoken_map(), learned.id_arena(), bytes, lh);
            if (seen.empty()) {
              learned.add_long(bytes, lh, ids.data(), ids.size());
            } else if (seen != ids) {
              wrong = true;
            }
          }
        }
      });
    }
    // The threads are joined inside the block, so the LearnedUse ends only after every worker has
    // finished.
    for (std::thread& t : threads) t.join();
  }
  EXPECT_FALSE(wrong) << "an entry read while tables grew had other ids";
  // Holding 120000 keys below a 3/4 load takes at least 4 * 120000 / 3 = 160000 slots.
  EXPECT_GE(learned.pretoken_cache().capacity(), 4 * kShort / 3) << "grown while shared";
  uint64_t present = 0;
  for (uint64_t i = 0; i < kShort; ++i) {
    const PretokenKey k = short_key(i);
    const CacheSlot* s = learned.pretoken_cache().find(k.lo, k.hi, pretoken_hash(k.lo, k.hi), nullptr);
    if (!s) continue;
    ++present;
    ASSERT_EQ(s->value, 1 | (i << 8)) << i;
  }
  // More than 108000 of the 120000 keys must survive. The rest may be adds lost while their table
  // was being copied.
  EXPECT_GT(present, kShort * 9 / 10);
  for (uint64_t j = 0; j < kLong; ++j) {
    const std::string bytes = long_bytes(j);
    const std::vector<uint32_t> seen = found_ids(learned.long_pretoken_map(), learned.id_arena(),
                                                 bytes, LongPretokenMap::hash_of(bytes));
    if (!seen.empty()) {
      ASSERT_EQ(seen, (std::vector<uint32_t>{uint32_t(j), uint32_t(j) + 1}));
    }
  }
}

TEST(LearnedPretokens, AUseAloneGrowsUpFront) {
  LearnedPretokens learned;
  {
    // 16 MiB of expected input with the store held by this use alone: both tables grow to 262144
    // slots at once.
    const LearnedUse first(learned, uint64_t(16) << 20);
    EXPECT_EQ(learned.pretoken_cache().capacity(), 262144u);
    EXPECT_EQ(learned.long_pretoken_map().capacity(), 262144u);
    // A second call while the first holds the store does not wait to grow: its workers grow the
    // tables as they fill.
    const LearnedUse second(learned, uint64_t(256) << 20);
    EXPECT_EQ(learned.pretoken_cache().capacity(), 262144u);
  }
  // first and second have ended, so this use holds the store alone and grows the tables for 256
  // MiB.
  const LearnedUse third(learned, uint64_t(256) << 20);
  EXPECT_GT(learned.pretoken_cache().capacity(), 262144u);
}

}  // namespace
}  // namespace vornalith
