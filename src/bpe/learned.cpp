#include "bpe/learned.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bpe/vocabulary.h"
#include "util/token_ids.h"

namespace vornalith {

namespace {

// Distinct pretokens in n bytes of text: about kDistinctScale * n^kDistinctExponent (fitted on
// English text; other scripts and code give more, which growth during a call absorbs).
constexpr double kDistinctExponent = 0.62;
constexpr double kDistinctScale = 3.45;
// Spare room on top, so that a call meeting more distinct pretokens than usual seldom grows a
// table while workers read it.
constexpr double kGrowthMargin = 1.4;
// Up-front growth for one call is capped at 3 Mi entries (a cache of 4 Mi slots, 128 MiB); a
// larger input grows the tables as it goes.
constexpr uint64_t kMaxExpectedEntries = uint64_t(3) << 20;

// Record words before the ids of a long pretoken: the byte length and the id count.
constexpr size_t kRecordHeader = 2;

}  // namespace

uint64_t expected_distinct_pretokens(uint64_t bytes) {
  const double estimate =
      std::pow(double(bytes), kDistinctExponent) * kDistinctScale * kGrowthMargin;
  const uint64_t entries = estimate >= double(kMaxExpectedEntries) ? kMaxExpectedEntries
                                                                   : uint64_t(estimate);
  return std::min(entries, bytes);
}

// ---- Long pretokens --------------------------------------------------------------------------

LongPretokenMap::LongPretokenMap(uint64_t capacity)
    : slots_(static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)))),
      capacity_(capacity),
      mask_(capacity - 1) {
  VORNALITH_CHECK(std::has_single_bit(capacity), "long-pretoken table of 2^k slots");
  if (slots_ == nullptr) out_of_memory();
}

LongPretokenMap::~LongPretokenMap() { std::free(slots_); }

uint64_t LongPretokenMap::hash_of(std::string_view bytes) { return BytesHash{}(bytes); }

bool LongPretokenMap::record_holds(uint64_t record, std::string_view bytes,
                                   const IdArena& arena) const {
  const uint32_t* r = arena.run(record - 1);
  if (r[0] != bytes.size()) return false;
  return std::memcmp(r + kRecordHeader + r[1], bytes.data(), bytes.size()) == 0;
}

const uint32_t* LongPretokenMap::find(std::string_view bytes, uint64_t hash, const IdArena& arena,
                                      uint32_t& count) const {
  const uint64_t want = tag_of(hash);
  for (uint64_t i = home_of(want, mask_);; i = (i + 1) & mask_) {
    const uint64_t tag = std::atomic_ref<uint64_t>(slots_[i].tag).load(std::memory_order_acquire);
    if (tag == 0) return nullptr;
    if (tag != want) continue;
    const uint64_t record =
        std::atomic_ref<uint64_t>(slots_[i].record).load(std::memory_order_acquire);
    if (record != 0 && record_holds(record, bytes, arena)) {
      const uint32_t* r = arena.run(record - 1);
      count = r[1];
      return r + kRecordHeader;
    }
  }
}

void LongPretokenMap::add_shared(std::string_view bytes, uint64_t hash, const uint32_t* ids,
                                 size_t count, IdArena& arena) {
  if (8 * size() >= 7 * capacity_ || bytes.size() > 0xFFFFFFFF || count > 0xFFFFFFFF) return;
  // The record first, complete, so that publishing its place publishes it whole.
  const size_t words = kRecordHeader + count + (bytes.size() + 3) / 4;
  uint64_t offset = 0;
  uint32_t* record = arena.place(words, offset);
  if (record == nullptr) return;
  record[0] = uint32_t(bytes.size());
  record[1] = uint32_t(count);
  std::memcpy(record + kRecordHeader, ids, count * sizeof(uint32_t));
  record[words - 1] = 0;  // the padding after the last bytes
  std::memcpy(record + kRecordHeader + count, bytes.data(), bytes.size());

  const uint64_t want = tag_of(hash);
  for (uint64_t i = home_of(want, mask_);; i = (i + 1) & mask_) {
    std::atomic_ref<uint64_t> tag(slots_[i].tag);
    uint64_t seen = tag.load(std::memory_order_acquire);
    if (seen == 0 && tag.compare_exchange_strong(seen, want, std::memory_order_acquire)) {
      std::atomic_ref<uint64_t>(slots_[i].record).store(offset + 1, std::memory_order_release);
      items_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (seen != want) continue;
    const uint64_t other =
        std::atomic_ref<uint64_t>(slots_[i].record).load(std::memory_order_acquire);
    // Being written by another thread (most likely the same pretoken), or present: done.
    if (other == 0 || record_holds(other, bytes, arena)) return;
  }
}

std::unique_ptr<LongPretokenMap> LongPretokenMap::copy_with_capacity(uint64_t capacity) const {
  auto copy = std::make_unique<LongPretokenMap>(capacity);
  uint64_t items = 0;
  for (uint64_t i = 0; i < capacity_; ++i) {
    const uint64_t tag = std::atomic_ref<uint64_t>(slots_[i].tag).load(std::memory_order_acquire);
    if (tag == 0) continue;
    const uint64_t record =
        std::atomic_ref<uint64_t>(slots_[i].record).load(std::memory_order_acquire);
    if (record == 0) continue;  // still being written: left behind
    uint64_t j = home_of(tag, copy->mask_);
    while (copy->slots_[j].tag != 0) j = (j + 1) & copy->mask_;
    copy->slots_[j] = Slot{tag, record};
    ++items;
  }
  copy->items_.store(items, std::memory_order_relaxed);
  return copy;
}

// ---- The store -------------------------------------------------------------------------------

LearnedPretokens::LearnedPretokens()
    : cache_(new PretokenCache(PretokenCache::alloc(0, 0))), longs_(new LongPretokenMap()) {}

LearnedPretokens::~LearnedPretokens() {
  delete cache_.load(std::memory_order_relaxed);
  delete longs_.load(std::memory_order_relaxed);
}

void LearnedPretokens::add_short(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                                 uint64_t extra) {
  PretokenCache* cache = cache_.load(std::memory_order_acquire);
  cache->add_shared(key_lo, key_hi, hash, value, extra);
  if (cache->needs_growth()) grow_cache(cache);
}

void LearnedPretokens::add_long(std::string_view bytes, uint64_t hash, const uint32_t* ids,
                                size_t count) {
  LongPretokenMap* longs = longs_.load(std::memory_order_acquire);
  longs->add_shared(bytes, hash, ids, count, arena_);
  if (longs->needs_growth()) grow_longs(longs);
}

void LearnedPretokens::grow_cache(PretokenCache* seen) {
  // Another thread already growing (or done growing) this table: nothing to do here.
  std::unique_lock<std::mutex> lock(growing_, std::try_to_lock);
  if (!lock.owns_lock() || cache_.load(std::memory_order_relaxed) != seen) return;
  auto grown = std::make_unique<PretokenCache>(seen->copy_with_capacity(2 * seen->capacity()));
  cache_.store(grown.release(), std::memory_order_release);
  retired_caches_.emplace_back(seen);
  has_retired_.store(true, std::memory_order_relaxed);
}

void LearnedPretokens::grow_longs(LongPretokenMap* seen) {
  std::unique_lock<std::mutex> lock(growing_, std::try_to_lock);
  if (!lock.owns_lock() || longs_.load(std::memory_order_relaxed) != seen) return;
  longs_.store(seen->copy_with_capacity(2 * seen->capacity()).release(),
               std::memory_order_release);
  retired_longs_.emplace_back(seen);
  has_retired_.store(true, std::memory_order_relaxed);
}

void LearnedPretokens::free_retired() {
  const std::lock_guard<std::mutex> lock(growing_);
  retired_caches_.clear();
  retired_longs_.clear();
  has_retired_.store(false, std::memory_order_relaxed);
}

LearnedUse::LearnedUse(LearnedPretokens& learned, uint64_t input_bytes) : learned_(learned) {
  PretokenCache& cache = learned.pretoken_cache();
  const LongPretokenMap& longs = learned.long_pretoken_map();
  auto fits = [&](uint64_t more) {
    return fits_load(cache.capacity(), cache.items() + more) &&
           fits_load(longs.capacity(), longs.size() + more);
  };
  // Every input byte a new pretoken would be the most a call could add: then nothing to estimate.
  if (!fits(input_bytes)) {
    const uint64_t expected = expected_distinct_pretokens(input_bytes);
    // Grown in place only when no other call reads the tables; never waited for, so a call
    // that already holds the store cannot block on itself.
    std::unique_lock<std::shared_mutex> alone(learned.users_, std::try_to_lock);
    if (!fits(expected) && alone.owns_lock()) {
      learned.free_retired();
      learned.pretoken_cache().reserve(expected);
      LongPretokenMap* current = learned.longs_.load(std::memory_order_relaxed);
      const uint64_t capacity = capacity_for_load(current->capacity(), current->size() + expected);
      if (capacity != current->capacity()) {
        learned.longs_.store(current->copy_with_capacity(capacity).release(),
                             std::memory_order_relaxed);
        delete current;
      }
    }
  }
  learned.users_.lock_shared();
}

LearnedUse::~LearnedUse() {
  learned_.users_.unlock_shared();
  // The last call out frees the tables that growth replaced. When two end at once and each sees
  // the other, the next call to end does it.
  if (learned_.has_retired_.load(std::memory_order_relaxed)) {
    std::unique_lock<std::shared_mutex> alone(learned_.users_, std::try_to_lock);
    if (alone.owns_lock()) learned_.free_retired();
  }
}

}  // namespace vornalith
