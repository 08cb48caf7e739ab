/*
 * A lock-free hash table that stores the token ids of short pretokens; every table comes from
 * zeroed pages. Lookups probe two slots at a time, starting from the hash's home bucket. Entries
 * are added in one of two ways: by a single owner through insert or insert_absent, which may grow
 * the table, or by many threads through add_shared, which never moves the table. Growth replaces
 * the table with a rehashed copy. Id runs are packed into a slot's value words, or spill into the
 * shared IdArena. A cache is prefilled from the short vocabulary entries, and then the added
 * tokens are seeded.
 */
#include "bpe/pretoken_cache.h"

#include <bit>

#include "util/error.h"
#include "util/zeroed_pages.h"

namespace vornalith {

namespace {

// 2 MiB.
constexpr uint64_t kHugePage = uint64_t(2) << 20;

// Lookups land anywhere in the table: every table comes zeroed from the system on huge pages,
// one fault and one TLB entry per 2 MiB instead of 512.
static_assert(kMinCacheCapacity * sizeof(CacheSlot) >= kHugePage,
              "the smallest table covers a huge page");

// Allocates a zeroed table of `capacity` slots; fails with "table layout overflow" when its size
// (and the huge page of slack its mapping takes) cannot be represented.
CacheSlot* table_alloc(uint64_t capacity) {
  // The header gives a slot as 32 bytes, so above 2^59 slots the byte size `capacity * 32` would
  // wrap; the second test leaves room for the huge page of slack within 2^63.
  if (capacity > (~uint64_t(0) >> 5) ||
      capacity * sizeof(CacheSlot) > (uint64_t(1) << 63) - kHugePage) {
    internal_failure("table layout overflow");
  }
  return static_cast<CacheSlot*>(zeroed_pages(capacity * sizeof(CacheSlot)));
}

void table_free(CacheSlot* table, uint64_t capacity) {
  // Moved-from and default caches hold a null table with capacity 0, so there is nothing to unmap.
  if (table) ZeroedPagesDeleter{capacity * sizeof(CacheSlot)}(table);
}

}  // namespace

PretokenCache::~PretokenCache() { table_free(slots_, capacity_); }

PretokenCache PretokenCache::alloc(size_t expected_entries, size_t capacity_hint) {
  // The hint is rounded up to a power of two so that `capacity - 1` works as the probe mask; for
  // example, a hint of 100000 gives 131072 slots.
  uint64_t capacity = capacity_hint <= kMinCacheCapacity ? kMinCacheCapacity
                                                         : std::bit_ceil(uint64_t(capacity_hint));
  // Keep the load at most 3/4 once every expected entry is in.
  capacity = capacity_for_load(capacity, expected_entries);
  PretokenCache c;
  c.slots_ = table_alloc(capacity);
  c.capacity_ = capacity;
  c.mask_ = capacity - 1;
  return c;
}

CacheSlot* PretokenCache::find(uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                               CacheSlot** insert_at) const {
  // The two slots b and b+1 are probed together, then the probe moves two slots on, wrapping
  // through the mask; the load bound keeps an empty slot in reach, so the loop ends.
  uint64_t b = home_bucket(hash, mask_);
  for (;;) {
    CacheSlot* s0 = &slots_[b];
    CacheSlot* s1 = &slots_[b + 1];
    // A slot is empty exactly when its key_hi is 0: every key has a length byte.
    const uint64_t hi0 = slot_key_hi(*s0);
    if (hi0 == key_hi && slot_word(s0->key_lo) == key_lo) return s0;
    const uint64_t hi1 = slot_key_hi(*s1);
    if (hi1 == key_hi && slot_word(s1->key_lo) == key_lo) return s1;
    // A slot claimed by add_shared (kClaimedKeyHi) is neither a match nor empty, so the probe goes
    // past it.
    if (hi0 == 0) {
      if (insert_at) *insert_at = s0;
      return nullptr;
    }
    if (hi1 == 0) {
      if (insert_at) *insert_at = s1;
      return nullptr;
    }
    b = (b + 2) & mask_;
  }
}

CacheSlot* PretokenCache::first_empty(uint64_t hash) const {
  uint64_t b = home_bucket(hash, mask_);
  for (;;) {
    if (slots_[b].key_hi == 0) return &slots_[b];
    if (slots_[b + 1].key_hi == 0) return &slots_[b + 1];
    b = (b + 2) & mask_;
  }
}

void PretokenCache::insert_absent(uint64_t key_lo, uint64_t key_hi, uint64_t hash,
                                  CacheSlot* slot, uint64_t value, uint64_t extra) {
  // With 65536 slots, fits_load allows 49151 items, so the insert that finds 49152 items grows the
  // table first; the slot given by find then points into the freed table and must be found again.
  if (needs_growth()) {
    grow();
    slot = first_empty(hash);
  }
  *slot = CacheSlot{key_lo, key_hi, value, extra};
  items_.fetch_add(1, std::memory_order_relaxed);
}

void PretokenCache::add_shared(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                               uint64_t extra) {
  // With 65536 slots, adding stops once 57344 items are in (7/8).
  if (8 * items() >= 7 * capacity_) return;
  uint64_t b = home_bucket(hash, mask_);
  for (;;) {
    for (CacheSlot* s : {&slots_[b], &slots_[b + 1]}) {
      std::atomic_ref<uint64_t> hi(s->key_hi);
      uint64_t seen = hi.load(std::memory_order_acquire);
      if (seen == 0) {
        // The acquire on the swap orders it with the release store of key_hi below, which readers
        // use to see the complete slot.
        if (!hi.compare_exchange_strong(seen, kClaimedKeyHi, std::memory_order_acquire)) {
          // Another thread took it first: look at what it holds now.
        } else {
          std::atomic_ref<uint64_t>(s->key_lo).store(key_lo, std::memory_order_relaxed);
          std::atomic_ref<uint64_t>(s->value).store(value, std::memory_order_relaxed);
          std::atomic_ref<uint64_t>(s->extra).store(extra, std::memory_order_relaxed);
          hi.store(key_hi, std::memory_order_release);
          items_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      if (seen == key_hi && slot_word(s->key_lo) == key_lo) return;  // added meanwhile
    }
    b = (b + 2) & mask_;
  }
}

// The source is read with atomic loads because other threads may still be adding entries through
// add_shared; each live entry is rehashed into the new table and counted afresh.
PretokenCache PretokenCache::copy_with_capacity(uint64_t capacity) const {
  PretokenCache copy = alloc(0, capacity);
  uint64_t items = 0;
  for (uint64_t i = 0; i < capacity_; ++i) {
    const CacheSlot& s = slots_[i];
    const uint64_t key_hi = slot_key_hi(s);
    if (key_hi == 0 || key_hi == kClaimedKeyHi) continue;  // empty, or still being written
    *copy.first_empty(pretoken_hash(slot_word(s.key_lo), key_hi)) =
        CacheSlot{slot_word(s.key_lo), key_hi, slot_word(s.value), slot_word(s.extra)};
    ++items;
  }
  copy.items_.store(items, std::memory_order_relaxed);
  return copy;
}

void PretokenCache::reserve(uint64_t more) {
  // Example: 65536 slots, 40000 items, 20000 more gives 60000 entries, which need 131072 slots, so
  // there is a single copy instead of two doublings.
  const uint64_t capacity = capacity_for_load(capacity_, items() + more);
  // The move assignment swaps the new table in; the old one is released when the temporary dies.
  if (capacity != capacity_) *this = copy_with_capacity(capacity);
}

void PretokenCache::insert(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                           uint64_t extra) {
  CacheSlot* empty = nullptr;
  if (CacheSlot* s = find(key_lo, key_hi, hash, &empty)) {
    // A key that is already present has its ids overwritten in place, with plain stores.
    s->value = value;
    s->extra = extra;
    return;
  }
  insert_absent(key_lo, key_hi, hash, empty, value, extra);
}

// Same swap-and-free as reserve.
void PretokenCache::grow() { *this = copy_with_capacity(2 * capacity_); }

bool pack_ids(const uint32_t* ids, size_t count, IdArena& arena, uint64_t& value, uint64_t& extra,
              uint64_t arena_limit) {
  auto id = [&](size_t i) -> uint64_t { return i < count ? ids[i] : 0; };
  // Inline layout: count in bits 0-6, bit 7 clear, id 0 in bits 8-31 (hence the 24-bit limit), id
  // 1 in the top half, and ids 2 and 3 in `extra`; missing ids are 0. For example, {5, 7} gives
  // value = 2 | 5<<8 | 7<<32 and extra = 0.
  if (count <= 4 && ids[0] <= kMaxInlineFirstId) {
    value = count | (id(0) << 8) | (id(1) << 32);
    extra = id(2) | (id(3) << 32);
    return true;
  }
  uint64_t offset = 0;
  if (!arena.append(ids, count, offset, arena_limit)) return false;
  // Arena form: bit 7 (kArenaFlag) set, count in bits 0-6, arena offset in the top 32 bits.
  value = count | kArenaFlag | (offset << 32);
  extra = 0;
  return true;
}

size_t short_piece_ids(const uint32_t* byte_remapping, const PairRanks* ranks,
                       const MergeMap& merges, bool ignore_merges, const EncoderMap& encoder,
                       const uint8_t* bytes, size_t len, uint32_t out[16]) {
  // With ignore_merges, a piece that is a vocabulary entry as a whole takes that single id without
  // merging.
  if (ignore_merges && !encoder.empty()) {
    if (const uint32_t* id = encoder.find(std::string_view(reinterpret_cast<const char*>(bytes), len))) {
      out[0] = *id;
      return 1;
    }
  }
  return merge_short_piece(byte_remapping, ranks, merges, bytes, len, out);
}

PretokenCache prefill_pretoken_cache(const Vocabulary& vocab, const uint32_t* byte_remapping,
                                     const PairRanks* ranks, const MergeMap& merges,
                                     bool ignore_merges, const EncoderMap& encoder,
                                     IdArena& arena) {
  size_t short_entries = 0;
  // The qualifying entries are counted first so that the table is sized once and never grows while
  // it is being prefilled.
  for (const auto& e : vocab.entries) short_entries += (e->size() >= 1 && e->size() <= 15);
  PretokenCache cache = PretokenCache::alloc(short_entries, 0);
  for (const auto& e : vocab.entries) {
    const size_t len = e->size();
    if (len < 1 || len > 15) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(e->data());
    const PretokenKey key = make_pretoken_key(bytes, len);
    const uint64_t h = pretoken_hash(key.lo, key.hi);
    CacheSlot* empty = nullptr;
    // A byte string that occurs twice in the vocabulary keeps its first encoding.
    if (cache.find(key.lo, key.hi, h, &empty)) continue;
    uint32_t ids[16] = {};
    const size_t n = short_piece_ids(byte_remapping, ranks, merges, ignore_merges, encoder, bytes,
                                     len, ids);
    uint64_t value, extra;
    // A run the arena cannot address is simply left out of the cache.
    if (!pack_ids(ids, n, arena, value, extra)) continue;
    cache.insert_absent(key.lo, key.hi, h, empty, value, extra);
  }
  return cache;
}

void seed_added_tokens(const std::vector<AddedToken>& added, const EncoderMap& encoder,
                       PretokenCache& cache, IdArena& arena) {
  if (added.empty() || encoder.empty()) return;
  for (const AddedToken& tok : added) {
    const std::string& content = *tok.content;
    if (content.empty() || content.size() > 15) continue;
    const uint32_t* id = encoder.find(content);
    if (!id) continue;
    const PretokenKey key =
        make_pretoken_key(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    uint64_t value, extra;
    if (!pack_ids(id, 1, arena, value, extra)) continue;
    // insert overwrites, so an added token's single id replaces any merge result prefilled for the
    // same bytes.
    cache.insert(key.lo, key.hi, pretoken_hash(key.lo, key.hi), value, extra);
  }
}

}  // namespace vornalith
