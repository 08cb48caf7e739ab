// The pretoken cache: an open-addressing table from a short pretoken (1 to 15 bytes) to its ids,
// in 32-byte slots paired into 64-byte buckets, with an id arena for runs that do not fit a slot.
// The keys, their hash and the slot layout are the pretokenizer's
// (pretokenize/fast/pretoken_key.h).
//
// One table serves every thread that encodes with a tokenizer and its forks, so that a pretoken
// merged by one worker is a hit for all the others (on a stream of new documents, eight private
// tables merged every common word eight times). Readers take no lock: a new entry is added by
// claiming an empty slot with a compare-and-swap on its `key_hi`, writing the rest, and only then
// storing the real `key_hi` with release ordering, so a reader that sees a key also sees its ids.
// A shared table never moves: it grows in place only in reserve() and the single-threaded
// insert(), run with the table to itself; while shared, it is replaced by a larger copy
// (learned.h arranges both).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bpe/id_arena.h"
#include "bpe/merge.h"
#include "bpe/vocabulary.h"
#include "pretokenize/fast/pretoken_key.h"
#include "util/error.h"

namespace vornalith {

inline constexpr size_t kMinCacheCapacity = 65536;
inline constexpr size_t kMaxInlineFirstId = 0xFFFFFF;
inline constexpr uint64_t kArenaFlag = 0x80;
// The `key_hi` of a slot being filled by another thread: length byte 0xFF, which no key has.
inline constexpr uint64_t kClaimedKeyHi = uint64_t(0xFF) << 56;

// Slot words as read while other threads may be adding entries. `key_hi` is read first, with
// acquire ordering: once it shows a key, the other words of the slot are complete.
inline uint64_t slot_key_hi(const CacheSlot& s) {
  return std::atomic_ref<const uint64_t>(s.key_hi).load(std::memory_order_acquire);
}
inline uint64_t slot_word(const uint64_t& w) {
  return std::atomic_ref<const uint64_t>(w).load(std::memory_order_relaxed);
}

// Whether `entries` keep a table of `capacity` slots within a load of 3/4, with room for one more.
inline constexpr bool fits_load(uint64_t capacity, uint64_t entries) {
  return 4 * entries + 4 <= 3 * capacity;
}
// `capacity` doubled until `entries` fit it within a load of 3/4.
inline constexpr uint64_t capacity_for_load(uint64_t capacity, uint64_t entries) {
  while (!fits_load(capacity, entries)) capacity *= 2;
  return capacity;
}

class PretokenCache {
 public:
  PretokenCache() = default;
  PretokenCache(const PretokenCache&) = delete;
  PretokenCache& operator=(const PretokenCache&) = delete;
  PretokenCache(PretokenCache&& other) noexcept { swap(other); }
  // Not thread-safe: only a cache nobody else uses is moved.
  PretokenCache& operator=(PretokenCache&& other) noexcept {
    if (this != &other) {
      PretokenCache tmp(std::move(other));
      swap(tmp);
    }
    return *this;
  }
  ~PretokenCache();

  // An empty, zeroed table sized for n entries, never below the hint.
  static PretokenCache alloc(size_t expected_entries, size_t capacity_hint);

  CacheSlot* slots() const { return slots_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t mask() const { return mask_; }
  uint64_t items() const { return items_.load(std::memory_order_relaxed); }

  // Full probe. Returns the slot holding the key, or null with *insert_at set to the first empty
  // slot of the last bucket examined. Safe while other threads add entries.
  CacheSlot* find(uint64_t key_lo, uint64_t key_hi, uint64_t hash, CacheSlot** insert_at) const;

  // Single-threaded: the cache is being built or changed by its only user.
  // Sets the entry of the key, adding it (and growing first when needed) when absent.
  void insert(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value, uint64_t extra);
  // Adds an absent key at `slot` (from find), growing first when the load would pass 3/4.
  void insert_absent(uint64_t key_lo, uint64_t key_hi, uint64_t hash, CacheSlot* slot,
                     uint64_t value, uint64_t extra);
  // Replaces the table with a copy of twice the size.
  void grow();
  // Replaces the table, once, with a copy large enough that `more` further entries fit within a
  // load of 3/4 (the table doubled as often as that takes); nothing when they fit already.
  void reserve(uint64_t more);
  // A copy with `capacity` slots (a power of two above the entry count), made while other
  // threads may still add entries to this one.
  PretokenCache copy_with_capacity(uint64_t capacity) const;

  // Any number of threads at once, while the table does not grow: adds the entry of an absent
  // key. Another thread adding the same key at the same moment may leave the key in two slots,
  // both with the same ids. Past a load of 7/8 nothing is added, so probes stay short and always
  // end; the caller then simply does not remember the entry (reserve makes that rare).
  void add_shared(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value, uint64_t extra);

  bool needs_growth() const { return !fits_load(capacity_, items()); }

 private:
  void swap(PretokenCache& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(mask_, o.mask_);
    const uint64_t items = items_.load(std::memory_order_relaxed);
    items_.store(o.items_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.items_.store(items, std::memory_order_relaxed);
  }
  CacheSlot* first_empty(uint64_t hash) const;

  CacheSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  std::atomic<uint64_t> items_{0};
};

// Packs c ids into slot words; a run that does not fit inline is appended to the arena. Returns
// false, appending nothing, when the arena's 32-bit offsets could not reach the run: the caller
// then leaves the run uncached.
bool pack_ids(const uint32_t* ids, size_t count, IdArena& arena, uint64_t& value, uint64_t& extra,
              uint64_t arena_limit = kArenaIdLimit);

// Appends the ids held by a slot's value words to `out` (any vector of uint32_t).
template <class Ids>
void unpack_ids(uint64_t value, uint64_t extra, const IdArena& arena, Ids& out) {
  const size_t count = value & 0x7F;
  if (value & kArenaFlag) {
    const size_t offset = value >> 32;
    VORNALITH_CHECK(offset + count <= arena.size(), "arena run in range");
    const uint32_t* run = arena.run(offset);
    out.insert(out.end(), run, run + count);
    return;
  }
  VORNALITH_CHECK(count <= 4, "inline count <= 4");
  const uint32_t inline_ids[4] = {uint32_t((value >> 8) & 0xFFFFFF), uint32_t(value >> 32),
                                  uint32_t(extra), uint32_t(extra >> 32)};
  out.insert(out.end(), inline_ids, inline_ids + count);
}

// The ids of a short piece as the cache holds them without added tokens: with `ignore_merges`
// and a non-empty encoder that has the bytes, that single id; otherwise the BPE merge result.
size_t short_piece_ids(const uint32_t* byte_remapping, const PairRanks* ranks,
                       const MergeMap& merges, bool ignore_merges, const EncoderMap& encoder,
                       const uint8_t* bytes, size_t len, uint32_t out[16]);

// A cache holding the encoding of every 1 to 15-byte vocabulary entry.
PretokenCache prefill_pretoken_cache(const Vocabulary& vocab, const uint32_t* byte_remapping,
                                     const PairRanks* ranks, const MergeMap& merges,
                                     bool ignore_merges, const EncoderMap& encoder,
                                     IdArena& arena);

// Gives each added token of 1 to 15 bytes that is an encoder key the single id of that key.
void seed_added_tokens(const std::vector<AddedToken>& added, const EncoderMap& encoder,
                       PretokenCache& cache, IdArena& arena);

}  // namespace vornalith
