// Batch encoding of a SentencePieceTokenizer: one flat id buffer plus one length per document,
// serially on the calling thread or in parallel on the thread pool, with identical results.
//
// The parallel road cuts the batch into groups of whole documents (never fragments). Encoder
// scratches (word caches) live in the object's slots, one per pool thread and one for the serial
// road, and persist across calls, as the byte-level path keeps its forks: a worker takes a free
// slot for each group. The model is shared read-only. The chunk steps are written for any kind of
// piece: a caller with other pieces (file pieces) encodes each with its own chunk encoder on a
// worker scratch (with_worker_scratch) through encode_chunks_collect, and joins the results with
// merge_chunk_rows.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "batch/mod.h"
#include "batch/worker_slots.h"
#include "bpe/sentencepiece.h"

namespace vornalith {

using SpScratchSlots = StateSlots<SpEncodeScratch>;

// Every document must be valid UTF-8 (the caller checks documents that did not come from a str).
EncodedBatch batch_encode_sentencepiece(const SentencePieceBPE& model, SpScratchSlots& slots,
                                        const std::vector<DocumentView>& documents,
                                        bool parallel);

// One row per document of the group.
ChunkResult encode_chunk_sentencepiece(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                                       const std::vector<DocumentView>& group);

// Runs work(scratch) with the scratch of the first free worker slot (made on first use).
template <class Work>
auto with_worker_scratch(SpScratchSlots& slots, Work&& work) {
  return run_on_worker_state(slots, sp_scratch_new, [&](SpEncodeScratch& scratch) {
    auto result = work(scratch);
    sp_scratch_trim(scratch);
    return result;
  });
}

// encode_one(0) .. encode_one(count - 1) on the pool; the results in index order, whatever the
// order in which they finish.
std::vector<ChunkResult> encode_chunks_collect(
    size_t count, const std::function<ChunkResult(size_t)>& encode_one);

// The rows of the results, in order (a continuation's row joined to the row before it), and their
// ids in one buffer. Consumes the results.
EncodedBatch merge_chunk_rows(std::vector<ChunkResult> results);

}  // namespace vornalith
