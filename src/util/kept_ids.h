// Output buffers kept across calls: the id buffer of a batch result whose array has gone is kept
// (a few, up to a bound) and handed to the next batch as its output buffer.
//
// Why: a batch of a few MB of text gives an output of several MB. Fresh, it costs one page fault
// per 4 KiB as the ids are written, and when the result goes, an unmap that must flush the TLB of
// every processor running one of our pool threads. Streaming batch after batch, the previous
// result is usually gone before the next call, so its pages can simply be written again.
#pragma once

#include <cstddef>

#include "util/token_ids.h"

namespace vornalith::kept_ids {

// Buffers below this size come cheaply from malloc's own free lists: they are not kept.
inline constexpr size_t kMinKeptBytes = size_t(1) << 20;
// Nor are very large ones: the bound on what is held for a result that may never come.
inline constexpr size_t kMaxKeptBytes = size_t(256) << 20;
// Two: the result just dropped and the one before it, for callers that keep one result while
// encoding the next batch.
inline constexpr size_t kKeptBuffers = 2;

// An empty buffer with room for at least `ids` ids: a kept one when there is one (grown when it
// is too small), else a new one. Its capacity is left unwritten and may be returned whole; an
// empty TokenIds when the memory cannot be had.
TokenIds take(size_t ids);

// Keeps the buffer of `ids` for a later take, or frees it when it is outside the bounds or
// enough buffers are kept already.
void give_back(TokenIds ids);

}  // namespace vornalith::kept_ids
