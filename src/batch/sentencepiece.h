// Batch encoding of a SentencePieceTokenizer: one flat id buffer plus one length per document,
// serially on the calling thread or in parallel on the thread pool, with identical results.
//
// The parallel road cuts the batch into groups of whole documents (never fragments). Encoder
// scratches (word caches) live in the object's slots, one per pool thread and one for the serial
// road, and persist across calls, as the byte-level path keeps its forks: a worker takes a free
// slot for each group. The model is shared read-only. The chunk steps serve file pieces too
// (document-aligned ranges of loaded files): encode_chunk_sentencepiece and encode_chunks_collect
// have a file-piece form, and merge_chunk_rows joins either kind of result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "batch/mod.h"
#include "batch/worker_slots.h"
#include "bpe/sentencepiece.h"
#include "input/file_source.h"

namespace vornalith {

using SpScratchSlots = StateSlots<SpEncodeScratch>;

// Every document must be valid UTF-8 (the caller checks documents that did not come from a str).
EncodedBatch batch_encode_sentencepiece(const SentencePieceBPE& model, SpScratchSlots& slots,
                                        const std::vector<DocumentView>& documents,
                                        bool parallel);

// One row per document of the group.
ChunkResult encode_chunk_sentencepiece(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                                       const std::vector<DocumentView>& group);

// What every file piece of a call reads: the model, the loaded files in path order, and how their
// bytes become documents.
struct SpFileContext {
  const SentencePieceBPE& model;
  const std::vector<std::span<const uint8_t>>& files;
  const SourceKind& kind;
};

// One row per document of the piece. Text documents are checked for UTF-8 first (the encoder
// reads its input unchecked): the first that fails, or a JSON line that cannot be read, ends the
// piece with the failure in the result.
ChunkResult encode_chunk_sentencepiece(const SpFileContext& context, SpEncodeScratch& scratch,
                                       const FilePieceRange& piece);

// Runs work(scratch) with the scratch of the main slot (made on first use), waiting for its lock.
template <class Work>
auto with_main_scratch(SpScratchSlots& slots, Work&& work) {
  return run_on_main_state(slots, sp_scratch_new, [&](SpEncodeScratch& scratch) {
    auto result = work(scratch);
    sp_scratch_trim(scratch);
    return result;
  });
}

// Runs work(scratch) with the scratch of the first free worker slot (made on first use).
template <class Work>
auto with_worker_scratch(SpScratchSlots& slots, Work&& work) {
  return run_on_worker_state(slots, sp_scratch_new, [&](SpEncodeScratch& scratch) {
    auto result = work(scratch);
    sp_scratch_trim(scratch);
    return result;
  });
}

// encode_one(0) .. encode_one(count - 1) on the pool (a single one on the calling thread, without
// pool jobs); the results in index order, whatever the order in which they finish.
std::vector<ChunkResult> encode_chunks_collect(
    size_t count, const std::function<ChunkResult(size_t)>& encode_one);

// The file pieces on the pool, each on a worker scratch; the results in piece order.
std::vector<ChunkResult> encode_chunks_collect(const SpFileContext& context,
                                               SpScratchSlots& slots,
                                               const std::vector<FilePieceRange>& pieces);

// The rows of the results, in order (a continuation's row joined to the row before it), and their
// ids in one buffer. Consumes the results.
EncodedBatch merge_chunk_rows(std::vector<ChunkResult> results);

}  // namespace vornalith
