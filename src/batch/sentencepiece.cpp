/*
 * Encodes batches of documents, and document-aligned pieces of loaded files, with a SentencePiece
 * BPE model into one flat id buffer plus one row length per document. The serial road runs
 * encode_documents on the main scratch. The parallel road cuts the documents into groups of whole
 * documents sized by chunk_target and encodes each group on a worker scratch through
 * encode_chunks_collect. The results come back in group order and merge_chunk_rows joins them.
 * File pieces take the same collect and merge steps, with encode_span_documents cutting each
 * piece's bytes into documents.
 */
#include "batch/sentencepiece.h"

#include <optional>

#include "util/error.h"
#include "util/pool.h"
#include "util/process_end.h"

namespace vornalith {

namespace {

// Encodes each document with `scratch`, pushing one row per document; each is a checkpoint for
// the process's end.
void encode_documents(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                      const std::vector<DocumentView>& documents, TokenIds& ids,
                      std::vector<uint64_t>& rows) {
  // Rows may already hold entries, so capacity grows by this batch's count on top of them rather
  // than replacing them.
  rows.reserve(rows.size() + documents.size());
  for (const DocumentView& d : documents) {
    process_end::checkpoint();
    // ids is appended to, so a document's row length is the growth of the buffer: 10 ids before
    // and 14 after gives a row of 4.
    const size_t before = ids.size();
    encode_with_added_tokens(model, scratch, d.text(), ids);
    rows.push_back(ids.size() - before);
  }
}

// A group closes once its bytes reach the target, so it may overshoot by up to its last document,
// and documents are never split. With a target of 64 and lengths 40, 30 and 10, the groups are
// [40, 30] and [10]. No documents give no groups.
std::vector<std::vector<DocumentView>> plan_groups(const std::vector<DocumentView>& documents) {
  uint64_t total = 0;
  for (const DocumentView& d : documents) total += d.len;
  const uint64_t target = chunk_target(total);
  std::vector<std::vector<DocumentView>> groups;
  std::vector<DocumentView> group;
  uint64_t bytes = 0;
  for (const DocumentView& d : documents) {
    group.push_back(d);
    bytes += d.len;
    if (bytes >= target) {
      groups.push_back(std::move(group));
      group = {};
      bytes = 0;
    }
  }
  // The last group, which stayed below the target, is kept as its own group.
  if (!group.empty()) groups.push_back(std::move(group));
  return groups;
}

}  // namespace

ChunkResult encode_chunk_sentencepiece(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                                       const std::vector<DocumentView>& group) {
  ChunkResult r;
  encode_documents(model, scratch, group, r.ids, r.row_lengths);
  return r;
}

ChunkResult encode_chunk_sentencepiece(const SpFileContext& context, SpEncodeScratch& scratch,
                                       const FilePieceRange& piece) {
  // The range is checked before the pointer arithmetic below, so a bad piece stops here rather
  // than reading outside its file.
  VORNALITH_CHECK(piece.file < context.files.size() && piece.range.start <= piece.range.end &&
                      piece.range.end <= context.files[piece.file].size(),
                  "a file piece lies within its file");
  ChunkResult r;
  // A document that fails to decode is recorded as the chunk's failure instead of throwing, so the
  // collect step still returns one result per piece.
  r.failure = encode_span_documents(
      context.files[piece.file].data() + piece.range.start, piece.range.end - piece.range.start,
      context.kind, DocumentCheck::Utf8, r, [&](const uint8_t* data, size_t len, TokenIds& ids) {
        encode_with_added_tokens(context.model, scratch,
                                 std::string_view(reinterpret_cast<const char*>(data), len), ids);
      });
  return r;
}

std::vector<ChunkResult> encode_chunks_collect(const SpFileContext& context,
                                               SpScratchSlots& slots,
                                               const std::vector<FilePieceRange>& pieces) {
  return encode_chunks_collect(pieces.size(), [&](size_t i) {
    return with_worker_scratch(slots, [&](SpEncodeScratch& scratch) {
      return encode_chunk_sentencepiece(context, scratch, pieces[i]);
    });
  });
}

std::vector<ChunkResult> encode_chunks_collect(
    size_t count, const std::function<ChunkResult(size_t)>& encode_one) {
  // A single chunk gains nothing from the pool, so it skips the job handoff.
  if (count == 1) {  // on the calling thread, without pool jobs
    std::vector<ChunkResult> one;
    one.push_back(encode_one(0));
    return one;
  }
  // Each index writes only its own optional, so workers never share an element and the order of
  // results is index order, however the jobs finish.
  std::vector<std::optional<ChunkResult>> slots(count);
  pool::parallel_for(count, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) slots[i].emplace(encode_one(i));
  });
  std::vector<ChunkResult> results;
  results.reserve(count);
  for (std::optional<ChunkResult>& slot : slots) {
    // An empty slot means parallel_for left an index unvisited; returning a default result instead
    // would silently drop documents.
    if (!slot) internal_failure("every collected chunk was encoded");
    results.push_back(std::move(*slot));
  }
  return results;
}

EncodedBatch merge_chunk_rows(std::vector<ChunkResult> results) {
  // A lone chunk that continues nothing already holds the final rows, so its buffers are moved out
  // rather than concatenated.
  if (results.size() == 1 && !results[0].continuation) {  // nothing to join: no copy
    return EncodedBatch{std::move(results[0].ids), std::move(results[0].row_lengths)};
  }
  EncodedBatch out;
  merge_chunk_rows(results, out.row_lengths);
  out.ids = concat_chunk_ids(std::move(results));
  return out;
}

EncodedBatch batch_encode_sentencepiece(const SentencePieceBPE& model, SpScratchSlots& slots,
                                        const std::vector<DocumentView>& documents,
                                        bool parallel) {
  if (!parallel) {
    return with_main_scratch(slots, [&](SpEncodeScratch& scratch) {
      EncodedBatch out;
      encode_documents(model, scratch, documents, out.ids, out.row_lengths);
      return out;
    });
  }
  const std::vector<std::vector<DocumentView>> groups = plan_groups(documents);
  auto encode_group = [&](size_t i) {
    return with_worker_scratch(slots, [&](SpEncodeScratch& scratch) {
      return encode_chunk_sentencepiece(model, scratch, groups[i]);
    });
  };
  // Only an empty document list gives no groups; it returns before any pool work.
  if (groups.empty()) return EncodedBatch{};
  return merge_chunk_rows(encode_chunks_collect(groups.size(), encode_group));
}

}  // namespace vornalith
