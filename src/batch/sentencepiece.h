// Batch encoding of a SentencePieceTokenizer: one flat id buffer plus one length per document,
// serially on the calling thread or in parallel on the thread pool, with identical results.
//
// The parallel road cuts the batch into groups of whole documents (never fragments) and encodes
// each group with a fresh scratch of its own; the model is shared read-only and nothing outlives
// the call. The chunk steps are written for any kind of piece: a caller with other pieces (file
// pieces) encodes each with its own chunk encoder through encode_chunks_collect and joins the
// results with merge_chunk_rows.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "batch/mod.h"
#include "bpe/sentencepiece.h"

namespace vornalith {

// Every document must be valid UTF-8 (the caller checks documents that did not come from a str).
EncodedBatch batch_encode_sentencepiece(const SentencePieceBPE& model,
                                        const std::vector<DocumentView>& documents,
                                        bool parallel);

// One row per document of the group, encoded with a fresh scratch.
ChunkResult encode_chunk_sentencepiece(const SentencePieceBPE& model,
                                       const std::vector<DocumentView>& group);

// encode_one(0) .. encode_one(count - 1) on the pool; the results in index order, whatever the
// order in which they finish.
std::vector<ChunkResult> encode_chunks_collect(
    size_t count, const std::function<ChunkResult(size_t)>& encode_one);

// The rows of the results, in order (a continuation's row joined to the row before it), and their
// ids in one buffer. Consumes the results.
EncodedBatch merge_chunk_rows(std::vector<ChunkResult> results);

}  // namespace vornalith
