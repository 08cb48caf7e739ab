// The pretoken cache: an open-addressing table from a short pretoken (1 to 15 bytes) to its ids,
// in 32-byte slots paired into 64-byte buckets, with an id arena for runs that do not fit a slot.
// The keys, their hash and the slot layout are the pretokenizer's
// (pretokenize/fast/pretoken_key.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bpe/merge.h"
#include "bpe/vocabulary.h"
#include "pretokenize/fast/pretoken_key.h"
#include "util/error.h"

namespace vornalith {

inline constexpr size_t kMinCacheCapacity = 65536;
inline constexpr size_t kMaxInlineFirstId = 0xFFFFFF;
inline constexpr uint64_t kArenaFlag = 0x80;

class PretokenCache {
 public:
  PretokenCache() = default;
  PretokenCache(const PretokenCache&) = delete;
  PretokenCache& operator=(const PretokenCache&) = delete;
  PretokenCache(PretokenCache&& other) noexcept { swap(other); }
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
  uint64_t items() const { return items_; }

  // Full probe. Returns the slot holding the key, or null with *insert_at set to the first empty
  // slot of the last bucket examined.
  CacheSlot* find(uint64_t key_lo, uint64_t key_hi, uint64_t hash, CacheSlot** insert_at) const;
  // Sets the entry of the key, adding it (and growing first when needed) when absent.
  void insert(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value, uint64_t extra);
  // Adds an absent key at `slot` (from find), growing first when the load would pass 3/4.
  void insert_absent(uint64_t key_lo, uint64_t key_hi, uint64_t hash, CacheSlot* slot,
                     uint64_t value, uint64_t extra);
  void grow();

  bool needs_growth() const { return 3 * capacity_ < 4 * items_ + 4; }

 private:
  void swap(PretokenCache& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(mask_, o.mask_);
    std::swap(items_, o.items_);
  }
  CacheSlot* first_empty(uint64_t hash) const;

  CacheSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  uint64_t items_ = 0;
};

// Allocates a zeroed table of `capacity` slots aligned to its size (capped at 2 MiB); fails with
// "table layout overflow" when the size cannot be represented.
CacheSlot* pretoken_cache_table_alloc(uint64_t capacity);
void pretoken_cache_free(CacheSlot* table, uint64_t capacity);

// Packs c ids into slot words; a run that does not fit inline is appended to the arena. Returns
// false, appending nothing, when the arena's 32-bit offsets could not reach the run: the caller
// then leaves the run uncached.
inline constexpr uint64_t kArenaIdLimit = uint64_t(1) << 32;  // offsets are 32-bit
bool pack_ids(const uint32_t* ids, size_t count, std::vector<uint32_t>& arena, uint64_t& value,
              uint64_t& extra, uint64_t arena_limit = kArenaIdLimit);

// Appends the ids held by a slot's value words to `out` (any vector of uint32_t).
template <class Ids>
void unpack_ids(uint64_t value, uint64_t extra, const std::vector<uint32_t>& arena, Ids& out) {
  const size_t count = value & 0x7F;
  if (value & kArenaFlag) {
    const size_t offset = value >> 32;
    VORNALITH_CHECK(offset + count <= arena.size(), "arena run in range");
    out.insert(out.end(), arena.begin() + offset, arena.begin() + offset + count);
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
                                     std::vector<uint32_t>& arena, size_t capacity_hint);

// Gives each added token of 1 to 15 bytes that is an encoder key the single id of that key.
void seed_added_tokens(const std::vector<AddedToken>& added, const EncoderMap& encoder,
                       PretokenCache& cache, std::vector<uint32_t>& arena);

}  // namespace vornalith
