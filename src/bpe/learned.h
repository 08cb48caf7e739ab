// What a tokenizer learns while it encodes: the pretoken cache, the long-pretoken map and the id
// arena, held once and shared by the tokenizer and every fork made for its workers and its serial
// batch path.
//
// Why shared: on the job users run (a stream of documents never seen before), most of the time
// went to merging pretokens that another worker had already merged, and to growing and
// prefilling one cache per worker. One shared store merges each pretoken once per object, whatever
// the thread that meets it, keeps one set of tables in memory instead of one per thread, and
// makes a fork cheap (a few reference counts).
//
// How: entries are only ever added, never changed, so readers take no lock. A writer claims an
// empty slot with a compare-and-swap, completes it, and publishes it with a release store
// (pretoken_cache.h, LongPretokenMap below); the arena hands out room atomically (id_arena.h).
// A table that passes a load of 3/4 is replaced, by whichever writer notices first, with a copy
// of twice the size; readers pick up the new table at their next chunk of pretokens, and the old
// one is freed once no encoding call holds the store (the LearnedUse of each call tells). An
// entry added to the old table while it is being copied may be lost: it is merged again the
// next time it is met, with the same ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "bpe/id_arena.h"
#include "bpe/pretoken_cache.h"

namespace vornalith {

// Pretokens of 16 or more bytes and their ids, with the same discipline as the pretoken cache:
// lookups take no lock and entries are added by claiming an empty slot atomically. (A map behind
// shard locks was tried first: on a stream of new documents its lock traffic cost workers a
// quarter of their time.)
//
// A slot holds the pretoken's 64-bit hash (its tag; 0 marks an empty slot) and the place of its
// record in the id arena, set once the record is complete: the byte length, the id count, the
// ids, then the bytes four to an arena word. Readers compare the bytes, so hash collisions only
// cost a comparison.
class LongPretokenMap {
 public:
  // The smallest table: 4096 slots, 64 KiB.
  static constexpr uint64_t kMinCapacity = 4096;

  explicit LongPretokenMap(uint64_t capacity = kMinCapacity);
  ~LongPretokenMap();
  LongPretokenMap(const LongPretokenMap&) = delete;
  LongPretokenMap& operator=(const LongPretokenMap&) = delete;

  // The pretoken's hash, as find and add_shared take it.
  static uint64_t hash_of(std::string_view bytes);

  // The ids of `bytes`, or null when it has none yet; `count` is set when found.
  const uint32_t* find(std::string_view bytes, uint64_t hash, const IdArena& arena,
                       uint32_t& count) const;
  // Any number of threads at once: adds the ids of `bytes` unless present already. Nothing is
  // added past a load of 7/8 or when the arena is full.
  void add_shared(std::string_view bytes, uint64_t hash, const uint32_t* ids, size_t count,
                  IdArena& arena);
  // A copy with `capacity` slots (a power of two above the entry count), made while other
  // threads may still add to this one.
  std::unique_ptr<LongPretokenMap> copy_with_capacity(uint64_t capacity) const;

  uint64_t size() const { return items_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }
  uint64_t capacity() const { return capacity_; }
  bool needs_growth() const { return !fits_load(capacity_, size()); }

 private:
  struct Slot {
    uint64_t tag;     // hash with the lowest bit set; 0 when empty
    uint64_t record;  // arena offset of the record + 1; 0 while it is being written
  };
  static uint64_t tag_of(uint64_t hash) { return hash | 1; }
  // The slot where probing starts, from the tag alone (so copies place entries where lookups
  // will look for them).
  static uint64_t home_of(uint64_t tag, uint64_t mask) { return (tag >> 1) & mask; }
  bool record_holds(uint64_t record, std::string_view bytes, const IdArena& arena) const;

  Slot* slots_;
  uint64_t capacity_;
  uint64_t mask_;
  std::atomic<uint64_t> items_{0};
};

class LearnedPretokens {
 public:
  LearnedPretokens();
  ~LearnedPretokens();
  LearnedPretokens(const LearnedPretokens&) = delete;
  LearnedPretokens& operator=(const LearnedPretokens&) = delete;

  // The current tables. A reader keeps a table it got for at most the rest of its call.
  PretokenCache& pretoken_cache() const { return *cache_.load(std::memory_order_acquire); }
  LongPretokenMap& long_pretoken_map() const { return *longs_.load(std::memory_order_acquire); }
  IdArena& id_arena() { return arena_; }

  // Any number of threads at once: remember a pretoken's ids (packed for the cache, or a long
  // pretoken's run), growing the table when this entry takes it past a load of 3/4.
  void add_short(uint64_t key_lo, uint64_t key_hi, uint64_t hash, uint64_t value,
                 uint64_t extra);
  void add_long(std::string_view bytes, uint64_t hash, const uint32_t* ids, size_t count);

 private:
  friend class LearnedUse;
  void grow_cache(PretokenCache* seen);
  void grow_longs(LongPretokenMap* seen);
  // With every table to itself (no call holds the store): frees the tables replaced so far.
  void free_retired();

  std::atomic<PretokenCache*> cache_;
  std::atomic<LongPretokenMap*> longs_;
  IdArena arena_;
  std::mutex growing_;  // one grower at a time; guards the retired lists
  std::vector<std::unique_ptr<PretokenCache>> retired_caches_;
  std::vector<std::unique_ptr<LongPretokenMap>> retired_longs_;
  std::atomic<bool> has_retired_{false};
  // Held shared by every encoding call; taken alone (never waited for) to free retired tables
  // and to grow up front.
  std::shared_mutex users_;
};

// About how many distinct pretokens `bytes` of text hold: they grow with the text as a power of
// its length (Heaps' law), capped so that one huge input does not reserve a huge table up front.
uint64_t expected_distinct_pretokens(uint64_t bytes);

// One encoding call's hold on a store. When no other call holds it, it first grows the tables
// for the pretokens this call may add, so that they seldom grow while workers read them; when it
// ends as the last holder, it frees the tables replaced meanwhile.
class LearnedUse {
 public:
  LearnedUse(LearnedPretokens& learned, uint64_t input_bytes);
  ~LearnedUse();
  LearnedUse(const LearnedUse&) = delete;
  LearnedUse& operator=(const LearnedUse&) = delete;

 private:
  LearnedPretokens& learned_;
};

}  // namespace vornalith
