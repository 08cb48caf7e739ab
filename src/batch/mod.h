// Batch encoding of a BPETokenizer: one flat id buffer plus one length per document, either on
// the calling thread with the object's main encoder, or in parallel on the thread pool with one
// tokenizer fork per worker slot. Both roads give identical results. Every fork shares the
// object's learned store (bpe/learned.h), so what one worker merges serves all the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "batch/worker_slots.h"
#include "bpe/mod.h"
#include "input/mod.h"
#include "util/process_end.h"
#include "util/token_ids.h"

namespace vornalith {

// A view of one document's bytes, owned by whatever the caller converted it from.
struct DocumentView {
  const uint8_t* data;
  size_t len;

  std::string_view text() const { return {reinterpret_cast<const char*>(data), len}; }
};

struct EncodedBatch {
  TokenIds ids;                      // every document's ids, in input order
  std::vector<uint64_t> row_lengths;  // one id count per document
};

// The batch side of a BPETokenizer object: one tokenizer fork per worker slot (the slots created
// on the first parallel chunk, one per pool thread) and a main encoder for the serial paths. The
// forks hold only scratch of their own; the caches they fill are the object's, shared, and kept
// across calls. A failed call may leave a fork's scratch half-updated, so a poisoned slot forks
// afresh; the shared store stays, since an entry becomes visible only once complete.
class BpeBatchState : public StateSlots<Tokenizer> {
 public:
  StateSlot<Tokenizer>& main_encoder() { return main(); }
  bool slots_created() const { return workers_created(); }
};

// Runs work(fork) on the main encoder (waiting for its lock), forked from `source` when missing.
template <class Work>
auto with_main_encoder(BpeBatchState& state, const Tokenizer& source, Work&& work) {
  return run_on_main_state(
      state, [&] { return fork_for_worker(source); }, std::forward<Work>(work));
}

// Runs work(fork) on the first free worker slot (never waiting on a lock), forked from `source`
// when missing.
template <class Work>
auto with_worker_encoder(BpeBatchState& state, const Tokenizer& source, Work&& work) {
  return run_on_worker_state(
      state, [&] { return fork_for_worker(source); }, std::forward<Work>(work));
}

EncodedBatch batch_encode_bpe(const Tokenizer& tokenizer, BpeBatchState& state,
                              const std::vector<DocumentView>& documents, bool parallel);

// Chunks: units of parallel work, in input order. A document lies in one DocGroup or FilePiece,
// or is covered by consecutive Fragments; only the first fragment of a document has is_first set.
struct DocGroup {
  std::vector<DocumentView> documents;
};
// A slice of a loaded file that starts and ends on document boundaries; its documents follow
// from the source's kind.
struct FilePiece {
  const uint8_t* data;
  size_t len;
  const SourceKind* kind;
};
struct Fragment {
  bool is_first;
  const uint8_t* data;
  size_t len;
};
using Chunk = std::variant<DocGroup, FilePiece, Fragment>;

// The smallest chunk target: below this much input per chunk, pool overhead (a slot scan, a
// result cell, a copy) would start to show. Since forks cost nothing and share their caches,
// chunks can be small enough that a batch of a few MB keeps every thread busy to its end.
inline constexpr uint64_t MIN_CHUNK_BYTES = 0x10000;

// The chunk target of a parallel call over `total` bytes of input: about 16 chunks per pool thread
// on a large input, so that fast workers can take more, and never below MIN_CHUNK_BYTES.
uint64_t chunk_target(uint64_t total);

struct ChunkPlan {
  std::vector<Chunk> chunks;
  uint64_t total_bytes = 0;
};

// Groups small documents and cuts long ones at pretoken-safe spaces; unless VORNALITH_NO_LPT is
// set, chunks in the last fifth of the input are made smaller so the pool finishes together.
ChunkPlan plan_chunks(const Tokenizer& tokenizer, const std::vector<DocumentView>& documents);

struct ChunkResult {
  TokenIds ids;
  std::vector<uint64_t> row_lengths;
  bool continuation = false;  // the single row continues the previous chunk's last row
  // A file piece whose documents ended early (a JSON line that cannot be read, or a text that
  // is not UTF-8 where the encoder needs it).
  std::optional<DocumentFailure> failure;
};

// Encodes each document of a span (by the kind's rule, after the walk's check) with
// encode(data, len, out.ids), adding one row to out.row_lengths per document. Stops at the first
// document that cannot be read, and returns why. Each document is a checkpoint for the process's
// end (a span may be a whole file).
template <class Out, class Encode>
std::optional<DocumentFailure> encode_span_documents(const uint8_t* data, size_t len,
                                                     const SourceKind& kind, DocumentCheck check,
                                                     Out& out, Encode&& encode) {
  return for_each_document(
      data, len, kind,
      [&](const uint8_t* doc, size_t n) {
        process_end::checkpoint();
        const size_t before = out.ids.size();
        encode(doc, n, out.ids);
        out.row_lengths.push_back(out.ids.size() - before);
      },
      check);
}

// The caller holds a LearnedUse of the fork's store.
ChunkResult encode_chunk(const Chunk& chunk, Tokenizer& fork);

// Encodes one document, appending its ids; the caller holds a LearnedUse of the store.
void encode_document(Tokenizer& t, const uint8_t* data, size_t len, TokenIds& ids);
// The ids reserved for `bytes` of input: about one per four bytes, so most text needs no regrowth.
size_t initial_id_room(uint64_t bytes);

// Tests set this to make the encoding of the document (or fragment) that starts at this address
// end with an internal failure, to check that the object stays usable afterwards.
inline std::atomic<const uint8_t*> fail_encoding_at_for_tests{nullptr};

// The caller holds a LearnedUse of the tokenizer's store (bpe/learned.h) for the call. When
// chunks end with a failure, the first in chunk order is stored in `failure` (if given) and the
// batch is empty.
EncodedBatch encode_chunks_parallel(BpeBatchState& state, const Tokenizer& tokenizer,
                                    const std::vector<Chunk>& chunks, uint64_t total_bytes,
                                    std::optional<DocumentFailure>* failure = nullptr);

// The failure of the first result, in chunk order, whose documents ended early.
std::optional<DocumentFailure> first_chunk_failure(std::vector<ChunkResult>& results);

// Joins per-chunk rows: a continuation's row is added to the row before it.
void merge_chunk_rows(std::vector<ChunkResult>& results, std::vector<uint64_t>& rows);

// The ids of every result, one after the other, in one new buffer; the results are released (on
// the pool when they are large).
TokenIds concat_chunk_ids(std::vector<ChunkResult> results);

}  // namespace vornalith
