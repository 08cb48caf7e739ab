// PretokenCounts: pretoken bytes -> number of occurrences, the result of pretoken counting.
//
// An open-addressing table built for counting many short keys: a pretoken of up to 15
// bytes is stored inside its slot (its bytes and length in two words, as the encoder's pretoken
// cache keys them), so finding it takes one memory access and no visit to the text; longer
// pretokens are kept aside and found through their hash. Lookups can be announced ahead
// (prefetch) so that a batch of pretokens waits for memory once.
//
// Two key forms: PretokenCounts views the counted text for its long keys (the text must outlive
// the map), OwnedPretokenCounts copies them (for text that goes first, such as the documents of a
// decompressed stream). The hash is fixed and unseeded; iteration order is the table's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pretokenize/fast/mod.h"
#include "util/hash.h"

namespace vornalith {

// A fixed, unseeded hash of a byte string.
struct PretokenKeyHash {
  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Two odd constants with well-mixed bits (digits of pi and e), so no input word folds to zero
  // by accident.
  static constexpr uint64_t kMixA = 0x243F6A8885A308D3ull;
  static constexpr uint64_t kMixB = 0xB7E151628AED2A6Bull;

  // The hash of a key of up to 15 bytes from its two key words.
  static uint64_t of_words(uint64_t lo, uint64_t hi) {
    return fold_multiply(lo ^ kMixA, hi ^ kMixB);
  }
  // The hash of a key of 16 bytes or more.
  static uint64_t of_long(const char* p, size_t n) {
    uint64_t seed = kMixA ^ n;
    size_t i = 0;
    for (; i + 16 < n; i += 16) {
      seed = fold_multiply(load64(p + i) ^ kMixB, load64(p + i + 8) ^ seed);
    }
    return fold_multiply(load64(p + n - 16) ^ kMixB, load64(p + n - 8) ^ seed);
  }
};

// The most bytes a key kept inside its slot may have.
inline constexpr size_t kInlineKeyBytes = 15;

// A pretoken prepared for the table: its key words and hash, computed once.
struct PreparedKey {
  uint64_t lo;  // bytes 0..7 of a short key; unused for a long one
  uint64_t hi;  // bytes 8..14 and the length in the top byte; 0 for a long key
  uint64_t hash;
  std::string_view bytes;
};

// Prepares `key`. `readable_end` is the end of memory that may be read past the key (a key whose
// 16 bytes from its start lie before it is loaded directly, others through a zeroed copy).
inline PreparedKey prepare_key(std::string_view key, const char* readable_end) {
  PreparedKey k{0, 0, 0, key};
  const size_t n = key.size();
  if (n > kInlineKeyBytes) {
    k.hash = PretokenKeyHash::of_long(key.data(), n);
    return k;
  }
  char buf[16];
  const char* src = key.data();
  if (readable_end - key.data() < 16) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, key.data(), n);
    src = buf;
  }
  // The first n bytes of the 16 read, packed as the encoder's records pack them.
  k.lo = PretokenKeyHash::load64(src) & engine::KEY_PREFIX_MASKS[n].lo;
  k.hi = (PretokenKeyHash::load64(src + 8) & engine::KEY_PREFIX_MASKS[n].hi) | (uint64_t(n) << 56);
  k.hash = PretokenKeyHash::of_words(k.lo, k.hi);
  return k;
}

enum class KeyForm { View, Owned };

// One shard of the counts: an open-addressing table with linear probing.
template <KeyForm Form>
class PretokenShard {
 public:
  size_t size() const { return size_; }

  void add(const PreparedKey& key, uint64_t n) {
    if ((size_ + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) grow();
    Slot& slot = find_slot(key);
    if (slot.hi == 0) {
      if (key.hi != 0) {
        slot.lo = key.lo;
        slot.hi = key.hi;
      } else {
        slot.lo = long_keys_.size();
        slot.hi = kLongKeyMark;
        LongKey kept = keep(key.bytes);
        kept.hash = key.hash;
        long_keys_.push_back(kept);
      }
      ++size_;
    }
    slot.count += n;
  }

  uint64_t count_of(const PreparedKey& key) const {
    return slots_.empty() ? 0 : const_cast<PretokenShard*>(this)->find_slot(key).count;
  }

  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_], 1);
  }

  void reserve(size_t n) {
    size_t want = kMinSlots;
    while (n * kMaxLoadDenominator > want * kMaxLoadNumerator) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.hi != 0) f(key_of(slot), slot.count);
    }
  }

  // Adds every entry of `other`, which is left empty.
  void absorb(PretokenShard&& other) {
    if (other.size_ > size_) std::swap(*this, other);  // walk the smaller one
    other.for_each([&](std::string_view key, uint64_t count) {
      add(prepare_key(key, key.data() + key.size()), count);
    });
    other = PretokenShard();
  }

  template <class F>
  void drain(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.hi == 0) continue;
      f(key_of(slot), slot.count);
      if constexpr (Form == KeyForm::Owned) {
        if (slot.hi == kLongKeyMark) storage_[long_keys_[slot.lo].storage].reset();
      }
    }
    *this = PretokenShard();
  }

 private:
  struct Slot {
    uint64_t lo;  // a short key's bytes 0..7, or the index of a long key
    uint64_t hi;  // a short key's bytes 8..14 and length; kLongKeyMark; 0 for a free slot
    uint64_t count;
  };
  struct LongKey {
    std::string_view bytes;
    uint64_t hash;
    size_t storage = 0;  // the owned copy's index (owned form)
  };
  // A length no short key has marks the slot of a long key.
  static constexpr uint64_t kLongKeyMark = uint64_t(0xFF) << 56;
  // The table grows past half full: linear probing stays at one or two slots per lookup.
  static constexpr size_t kMaxLoadNumerator = 1;
  static constexpr size_t kMaxLoadDenominator = 2;
  static constexpr size_t kMinSlots = 64;

  std::string_view key_of(const Slot& slot) const {
    if (slot.hi == kLongKeyMark) return long_keys_[slot.lo].bytes;
    // On a little-endian machine the two words hold the bytes in order.
    return {reinterpret_cast<const char*>(&slot.lo), size_t(slot.hi >> 56)};
  }

  LongKey keep(std::string_view bytes) {
    if constexpr (Form == KeyForm::Owned) {
      storage_.push_back(std::make_unique<char[]>(bytes.size()));
      std::memcpy(storage_.back().get(), bytes.data(), bytes.size());
      return {{storage_.back().get(), bytes.size()}, 0, storage_.size() - 1};
    } else {
      return {bytes, 0, 0};
    }
  }

  // The slot that holds the key, or the free slot where it belongs.
  Slot& find_slot(const PreparedKey& key) {
    size_t at = key.hash & mask_;
    for (;;) {
      Slot& slot = slots_[at];
      if (slot.hi == 0) return slot;
      if (key.hi != 0) {
        if (slot.hi == key.hi && slot.lo == key.lo) return slot;
      } else if (slot.hi == kLongKeyMark) {
        const LongKey& other = long_keys_[slot.lo];
        if (other.hash == key.hash && other.bytes == key.bytes) return slot;
      }
      at = (at + 1) & mask_;
    }
  }

  uint64_t hash_of(const Slot& slot) const {
    return slot.hi == kLongKeyMark ? long_keys_[slot.lo].hash
                                   : PretokenKeyHash::of_words(slot.lo, slot.hi);
  }

  void grow() { rehash(slots_.empty() ? kMinSlots : slots_.size() * 2); }

  void rehash(size_t capacity) {
    std::vector<Slot> old(capacity, Slot{0, 0, 0});
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.hi == 0) continue;
      size_t at = hash_of(slot) & mask_;
      while (slots_[at].hi != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<LongKey> long_keys_;
  std::vector<std::unique_ptr<char[]>> storage_;  // the owned form's copies of long keys
};

template <KeyForm Form>
class BasicPretokenCounts {
 public:
  // The table is split by the hash's top bits into this many shards, each a table of its own, so
  // that two counts merge shard by shard on several threads.
  static constexpr size_t kShards = 64;
  using Shard = PretokenShard<Form>;

  BasicPretokenCounts() : shards_(kShards) {}
  BasicPretokenCounts(BasicPretokenCounts&& other) noexcept
      : shards_(std::exchange(other.shards_, std::vector<Shard>(kShards))),
        size_(std::exchange(other.size_, 0)) {}
  BasicPretokenCounts& operator=(BasicPretokenCounts&& other) noexcept {
    if (this != &other) {
      shards_.swap(other.shards_);
      std::swap(size_, other.size_);
      other.clear();
    }
    return *this;
  }
  BasicPretokenCounts(const BasicPretokenCounts& other) : BasicPretokenCounts() {
    other.for_each([&](std::string_view key, uint64_t count) { add(key, count); });
  }
  BasicPretokenCounts& operator=(const BasicPretokenCounts& other) {
    if (this != &other) *this = BasicPretokenCounts(other);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Adds n to the key's count (a new key starts from 0).
  void add(std::string_view key, uint64_t n = 1) {
    add(prepare_key(key, key.data() + key.size()), n);
  }
  void add(const PreparedKey& key, uint64_t n = 1) {
    Shard& shard = shards_[shard_of(key.hash)];
    const size_t before = shard.size();
    shard.add(key, n);
    size_ += shard.size() - before;
  }

  // The count of a key, 0 when absent.
  uint64_t count_of(std::string_view key) const {
    const PreparedKey k = prepare_key(key, key.data() + key.size());
    return shards_[shard_of(k.hash)].count_of(k);
  }

  // Asks for the memory where the key will be looked up.
  void prefetch(uint64_t hash) const { shards_[shard_of(hash)].prefetch(hash); }

  // Calls f(key bytes, count) for every key, in the table's order. The bytes of short keys live
  // in the table: they are valid until the table changes.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& shard : shards_) shard.for_each(f);
  }

  // Calls f(key bytes, count) for every key and empties the table, giving back each long key's
  // copy as soon as f has seen it.
  template <class F>
  void drain(F&& f) {
    for (Shard& shard : shards_) shard.drain(f);
    size_ = 0;
  }

  void clear() {
    for (Shard& shard : shards_) shard = Shard();
    size_ = 0;
  }

  // The slots of a shard are picked by the hash's low bits; the shard by its top bits.
  static size_t shard_of(uint64_t hash) { return size_t(hash >> 58); }
  static_assert(kShards == 64, "shard_of takes the top six bits");

  // Shard s alone, for merging shard by shard; size_of_shards() puts the total right afterwards.
  Shard& shard(size_t s) { return shards_[s]; }
  const Shard& shard(size_t s) const { return shards_[s]; }
  void size_of_shards() {
    size_ = 0;
    for (const Shard& shard : shards_) size_ += shard.size();
  }

 private:
  std::vector<Shard> shards_;
  size_t size_ = 0;
};

using PretokenCounts = BasicPretokenCounts<KeyForm::View>;
using OwnedPretokenCounts = BasicPretokenCounts<KeyForm::Owned>;

}  // namespace vornalith
