// The id arena: id runs too long for a cache slot (and the runs of long pretokens), appended by
// any number of threads at once and read without a lock. Offsets are 32-bit.
//
// Runs live in segments that never move: a vector that reallocates as it grows could not be read
// by one worker while another appends. A run never straddles two segments, so an offset and a
// count name contiguous ids; a run longer than a segment gets a block of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornalith {

// Offsets are 32-bit: past 2^32 ids new runs are no longer remembered.
inline constexpr uint64_t kArenaIdLimit = uint64_t(1) << 32;

class IdArena {
 public:
  // 1 Mi ids (4 MiB) per segment: pages are only touched as runs are written, so a large
  // segment costs address space, not memory, and keeps the segment table small.
  static constexpr uint32_t kSegmentShift = 20;
  static constexpr uint64_t kSegmentIds = uint64_t(1) << kSegmentShift;

  IdArena();
  ~IdArena();
  IdArena(const IdArena&) = delete;
  IdArena& operator=(const IdArena&) = delete;

  // Copies ids[0, n) into the arena and sets `offset` to where they start. Returns false, placing
  // nothing, when the run would end past `limit` (at most kArenaIdLimit). Safe to call from
  // several threads at once; the run is complete when this returns, and becomes visible to other
  // threads through whatever the caller publishes with release ordering afterwards.
  bool append(const uint32_t* ids, size_t n, uint64_t& offset, uint64_t limit = kArenaIdLimit);
  // Room for a run of n ids at `offset`, for the caller to fill before publishing it; null, placing
  // nothing, when the run would end past `limit`.
  uint32_t* place(size_t n, uint64_t& offset, uint64_t limit = kArenaIdLimit);

  // The run that starts at `offset` (as given by append).
  const uint32_t* run(uint64_t offset) const {
    return segments_[offset >> kSegmentShift].load(std::memory_order_acquire) +
           (offset & (kSegmentIds - 1));
  }

  // Ids placed so far, the space between runs included.
  uint64_t size() const { return next_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kSegments = kArenaIdLimit >> kSegmentShift;

  std::atomic<uint64_t> next_{0};
  std::unique_ptr<std::atomic<uint32_t*>[]> segments_;
};

}  // namespace vornalith
