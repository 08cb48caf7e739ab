/*
 * Reserves each run by advancing the shared `next_` counter with a compare-exchange, so threads
 * never get overlapping ranges. The segment under a run is allocated on first use and installed
 * with a second compare-exchange, so every thread ends up with the same block. `append` is `place`
 * followed by a copy, and the destructor frees every installed segment.
 */
#include "bpe/id_arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/token_ids.h"

namespace vornalith {

// The trailing `()` value-initializes the slots, so every segment starts out null.
IdArena::IdArena() : segments_(new std::atomic<uint32_t*>[kSegments]()) {}

IdArena::~IdArena() {
  for (uint64_t i = 0; i < kSegments; ++i) std::free(segments_[i].load(std::memory_order_relaxed));
}

bool IdArena::append(const uint32_t* ids, size_t n, uint64_t& offset, uint64_t limit) {
  uint32_t* run = place(n, offset, limit);
  if (run == nullptr) return false;
  if (n) std::memcpy(run, ids, n * sizeof(uint32_t));
  return true;
}

uint32_t* IdArena::place(size_t n, uint64_t& offset, uint64_t limit) {
  limit = std::min(limit, kArenaIdLimit);
  const bool own_block = n > kSegmentIds;
  uint64_t start = 0;
  uint64_t cur = next_.load(std::memory_order_relaxed);
  for (;;) {
    start = cur;
    // With kSegmentIds = 2^20, cur = 2^20 - 10 and n = 20, the run would cross into the next
    // segment, so start is rounded up to 2^20.
    if (own_block || (start & (kSegmentIds - 1)) + n > kSegmentIds) {
      start = (start + kSegmentIds - 1) & ~(kSegmentIds - 1);  // the next segment's start
    }
    if (start + n > limit) return nullptr;
    // A block of its own takes whole segment numbers, so no later run lands inside it.
    const uint64_t end = own_block ? (start + n + kSegmentIds - 1) & ~(kSegmentIds - 1) : start + n;
    // On failure `cur` is reloaded with the current `next_`, and the start is worked out again
    // from it.
    if (next_.compare_exchange_weak(cur, end, std::memory_order_relaxed)) break;
  }
  std::atomic<uint32_t*>& slot = segments_[start >> kSegmentShift];
  uint32_t* segment = slot.load(std::memory_order_acquire);
  if (segment == nullptr) {
    const size_t ids_in_block = own_block ? n : kSegmentIds;
    auto* fresh = static_cast<uint32_t*>(std::malloc(ids_in_block * sizeof(uint32_t)));
    if (fresh == nullptr) out_of_memory();
    // A thread that loses this race frees its own block and uses the segment that won.
    if (slot.compare_exchange_strong(segment, fresh, std::memory_order_acq_rel)) {
      segment = fresh;
    } else {
      std::free(fresh);  // another thread placed the segment first; `segment` is now its
    }
  }
  offset = start;
  return segment + (start & (kSegmentIds - 1));
}

}  // namespace vornalith
