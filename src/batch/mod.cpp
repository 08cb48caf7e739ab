#include "batch/mod.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "batch/cut_points.h"
#include "bpe/encode.h"
#include "input/mod.h"
#include "util/kept_ids.h"
#include "util/pool.h"
#include "util/process_end.h"

namespace vornalith {

void encode_document(Tokenizer& t, const uint8_t* data, size_t len, TokenIds& ids) {
  if (fail_encoding_at_for_tests.load(std::memory_order_relaxed) == data && data) {
    internal_failure("injected failure");
  }
  encode_text_held(t, data, len, ids);
}

size_t initial_id_room(uint64_t bytes) { return size_t(bytes / 4 + 16); }

namespace {

uint64_t document_bytes(const std::vector<DocumentView>& documents) {
  uint64_t total = 0;
  for (const DocumentView& d : documents) total += d.len;
  return total;
}

EncodedBatch encode_serially(const Tokenizer& tokenizer, BpeBatchState& state,
                             const std::vector<DocumentView>& documents) {
  const uint64_t total = document_bytes(documents);
  return with_main_encoder(state, tokenizer, [&](Tokenizer& fork) {
    EncodedBatch out;
    out.ids.reserve(initial_id_room(total));
    out.row_lengths.reserve(documents.size());
    for (const DocumentView& d : documents) {
      process_end::checkpoint();
      const size_t before = out.ids.size();
      encode_document(fork, d.data, d.len, out.ids);
      out.row_lengths.push_back(out.ids.size() - before);
    }
    return out;
  });
}

}  // namespace

EncodedBatch batch_encode_bpe(const Tokenizer& tokenizer, BpeBatchState& state,
                              const std::vector<DocumentView>& documents, bool parallel) {
  // One hold for the whole call, taken on the calling thread: the workers encode under it. No
  // growth up front: the workers grow the tables as they fill them, each growth costing one
  // worker a copy while the others go on, instead of every worker waiting on this thread.
  const LearnedUse use(*tokenizer.learned, /*input_bytes=*/0);
  if (!parallel) return encode_serially(tokenizer, state, documents);
  const ChunkPlan plan = plan_chunks(tokenizer, documents);
  return encode_chunks_parallel(state, tokenizer, plan.chunks, plan.total_bytes);
}

uint64_t chunk_target(uint64_t total) {
  constexpr uint64_t kChunksPerThread = 16;
  const uint64_t threads = std::max<uint64_t>(pool::thread_count(), 1);
  return std::max(total / (kChunksPerThread * threads), MIN_CHUNK_BYTES);
}

namespace {

// With the tail rule: the last 1/kTailFraction of the input is cut into chunks kTailChunkDivisor
// times smaller than the base target, the rest into chunks kHeadChunkScale times larger, so that
// the threads run out of work together.
constexpr uint64_t kTailFraction = 5;
constexpr uint64_t kTailChunkDivisor = 4;
constexpr uint64_t kHeadChunkScale = 2;

}  // namespace

ChunkPlan plan_chunks(const Tokenizer& tokenizer, const std::vector<DocumentView>& documents) {
  const bool tail_rule = std::getenv("VORNALITH_NO_LPT") == nullptr;
  ChunkPlan plan;
  const uint64_t total = document_bytes(documents);
  plan.total_bytes = total;
  const uint64_t base = chunk_target(total);
  const uint64_t long_limit = 2 * base;
  const uint64_t threshold = tail_rule ? total - total / kTailFraction : 0;
  const uint64_t group_target = tail_rule ? kHeadChunkScale * base : base;
  const uint64_t tail_target =
      tail_rule ? std::max(base / kTailChunkDivisor, MIN_CHUNK_BYTES) : base;

  std::vector<std::string_view> specials;
  for (const AddedToken& a : tokenizer.added_tokens) specials.emplace_back(*a.content);
  std::optional<CutGuard> guard;  // built on the first long document

  uint64_t placed = 0;
  DocGroup group;
  uint64_t g = 0;
  auto emit_group = [&] {
    plan.chunks.emplace_back(std::move(group));
    group = DocGroup{};
    placed += g;
    g = 0;
  };
  for (const DocumentView& d : documents) {
    if (d.len > long_limit) {
      if (!group.documents.empty()) emit_group();
      if (!guard) guard.emplace(specials);
      const uint64_t tail_offset =
          tail_rule ? (threshold >= placed ? threshold - placed : 0) : ~uint64_t(0);
      bool first = true;
      auto emit_fragment = [&](size_t s, size_t e) {
        plan.chunks.emplace_back(Fragment{first, d.data + s, e - s});
        first = false;
      };
      for (const ByteRange& piece : split_for_parallel_encode(d.data, d.len, group_target, *guard)) {
        if (piece.start >= tail_offset && piece.end - piece.start > tail_target) {
          for (const ByteRange& sub : split_for_parallel_encode(
                   d.data + piece.start, piece.end - piece.start, tail_target, *guard)) {
            emit_fragment(piece.start + sub.start, piece.start + sub.end);
          }
        } else {
          emit_fragment(piece.start, piece.end);
        }
      }
      placed += d.len;
      continue;
    }
    group.documents.push_back(d);
    g += d.len;
    if (g >= (placed < threshold ? group_target : tail_target)) emit_group();
  }
  if (!group.documents.empty()) emit_group();
  return plan;
}

ChunkResult encode_chunk(const Chunk& chunk, Tokenizer& fork) {
  ChunkResult r;
  if (const auto* group = std::get_if<DocGroup>(&chunk)) {
    r.ids.reserve(initial_id_room(document_bytes(group->documents)));
    for (const DocumentView& d : group->documents) {
      const size_t before = r.ids.size();
      encode_document(fork, d.data, d.len, r.ids);
      r.row_lengths.push_back(r.ids.size() - before);
    }
  } else if (const auto* piece = std::get_if<FilePiece>(&chunk)) {
    r.ids.reserve(initial_id_room(piece->len));
    r.failure = encode_span_documents(piece->data, piece->len, *piece->kind, DocumentCheck::None,
                                      r, [&](const uint8_t* data, size_t len, TokenIds& ids) {
                                        encode_document(fork, data, len, ids);
                                      });
  } else {
    const Fragment& f = std::get<Fragment>(chunk);
    r.ids.reserve(initial_id_room(f.len));
    encode_document(fork, f.data, f.len, r.ids);
    r.row_lengths.push_back(r.ids.size());
    r.continuation = !f.is_first;
  }
  return r;
}

std::optional<DocumentFailure> first_chunk_failure(std::vector<ChunkResult>& results) {
  for (ChunkResult& r : results) {
    if (r.failure) return std::move(r.failure);
  }
  return std::nullopt;
}

void merge_chunk_rows(std::vector<ChunkResult>& results, std::vector<uint64_t>& rows) {
  for (ChunkResult& r : results) {
    size_t first = 0;
    if (r.continuation && !r.row_lengths.empty()) {
      if (rows.empty()) internal_failure("continuation fragment before any document");
      rows.back() += r.row_lengths[0];
      first = 1;
    }
    rows.insert(rows.end(), r.row_lengths.begin() + first, r.row_lengths.end());
  }
}

namespace {

// Results of this many ids or more are freed by a detached pool job, off the caller's path.
constexpr uint64_t kDetachedFreeIds = 0x800000;

void release_results(std::vector<ChunkResult> results, uint64_t total_ids) {
  if (total_ids >= kDetachedFreeIds) {
    auto owned = std::make_shared<std::vector<ChunkResult>>(std::move(results));
    pool::detach([owned]() mutable { owned.reset(); });
  }
}

// Copies each result's ids to its start position in `out`, on the pool when there are several.
void copy_chunk_ids(uint32_t* out, const std::vector<ChunkResult>& results,
                    const std::vector<uint64_t>& starts, size_t first) {
  auto copy_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t k = first + i;
      if (!results[k].ids.empty()) {
        std::memcpy(out + starts[i], results[k].ids.data(), results[k].ids.size() * 4);
      }
    }
  };
  const size_t n = starts.size();
  if (n >= 2) {
    pool::parallel_for(n, copy_range);
  } else {
    copy_range(0, n);
  }
}

}  // namespace

TokenIds concat_chunk_ids(std::vector<ChunkResult> results) {
  uint64_t total = 0;
  std::vector<uint64_t> starts;
  starts.reserve(results.size());
  for (const ChunkResult& r : results) {
    starts.push_back(total);
    total += r.ids.size();
  }
  TokenIds ids;
  ids.resize(total);
  copy_chunk_ids(ids.data(), results, starts, 0);
  release_results(std::move(results), total);
  return ids;
}

namespace {

// The in-order output buffer: finished chunks are copied in chunk order while later chunks are
// still being encoded. Only ever try-locked, so no worker waits for another's copy.
struct StreamingSink {
  uint32_t* buffer = nullptr;  // malloc'd, `capacity` ids
  uint64_t capacity = 0;
  std::mutex lock;
  uint64_t next_chunk = 0;
  uint64_t filled_ids = 0;
  bool overflowed = false;
};

// Write-once result cells, one per chunk; owns what they hold.
class ResultCells {
 public:
  explicit ResultCells(size_t n) : cells_(n) {}
  ~ResultCells() {
    for (auto& c : cells_) delete c.load(std::memory_order_acquire);
  }
  void publish(size_t i, ChunkResult r) {
    cells_[i].store(new ChunkResult(std::move(r)), std::memory_order_release);
  }
  const ChunkResult* peek(size_t i) const { return cells_[i].load(std::memory_order_acquire); }
  std::unique_ptr<ChunkResult> take(size_t i) {
    return std::unique_ptr<ChunkResult>(cells_[i].exchange(nullptr, std::memory_order_acquire));
  }
  size_t size() const { return cells_.size(); }

 private:
  std::vector<std::atomic<ChunkResult*>> cells_;
};

// Copies at most this many ready chunks per call, so a worker soon returns to encoding.
constexpr int kFlushBatch = 8;

void flush_ready_chunks(StreamingSink& sink, const ResultCells& cells) {
  std::unique_lock<std::mutex> lock(sink.lock, std::try_to_lock);
  if (!lock.owns_lock() || sink.overflowed) return;
  for (int k = 0; k < kFlushBatch; ++k) {
    const uint64_t i = sink.next_chunk;
    if (i >= cells.size()) return;
    const ChunkResult* r = cells.peek(i);
    if (!r) return;
    const uint64_t m = r->ids.size();
    if (sink.capacity - sink.filled_ids < m) {
      sink.overflowed = true;
      return;
    }
    if (m) std::memcpy(sink.buffer + sink.filled_ids, r->ids.data(), m * 4);
    ++sink.next_chunk;
    sink.filled_ids += m;
  }
}

// The empty batch of a call whose chunks failed; the failure goes to the caller.
EncodedBatch failed_chunks(std::optional<DocumentFailure> first,
                           std::optional<DocumentFailure>* failure) {
  VORNALITH_CHECK(failure != nullptr, "only file pieces fail, and their caller takes failures");
  *failure = std::move(first);
  return EncodedBatch{};
}

}  // namespace

EncodedBatch encode_chunks_parallel(BpeBatchState& state, const Tokenizer& tokenizer,
                                    const std::vector<Chunk>& chunks, uint64_t total_bytes,
                                    std::optional<DocumentFailure>* failure) {
  const uint64_t threads = std::max<uint64_t>(pool::thread_count(), 1);
  EncodedBatch out;
  if (chunks.empty()) return out;
  if (chunks.size() == 1) {
    ChunkResult r = with_worker_encoder(state, tokenizer, [&](Tokenizer& fork) {
      return encode_chunk(chunks[0], fork);
    });
    if (r.continuation && !r.row_lengths.empty()) {
      internal_failure("continuation fragment before any document");
    }
    if (r.failure) return failed_chunks(std::move(r.failure), failure);
    out.ids = std::move(r.ids);
    out.row_lengths = std::move(r.row_lengths);
    return out;
  }

  ResultCells cells(chunks.size());
  std::unique_ptr<StreamingSink> sink;
  if (total_bytes > 0) {
    // Room for one id per input byte; pages are only touched as ids are copied in. A kept buffer
    // (an earlier result's, util/kept_ids.h) has its pages mapped already.
    TokenIds room = kept_ids::take(total_bytes);
    if (room.capacity() >= total_bytes) {
      sink = std::make_unique<StreamingSink>();
      sink->capacity = room.capacity();
      sink->buffer = room.release();
    }
  }
  struct SinkBuffer {  // frees the sink's buffer unless the result adopts it
    StreamingSink* s;
    ~SinkBuffer() {
      if (s) std::free(s->buffer);
    }
  } sink_buffer{sink.get()};

  std::atomic<uint64_t> next_claim{0};
  const size_t n = chunks.size();
  pool::run_jobs(std::min<uint64_t>(n, threads), [&](size_t) {
    for (;;) {
      process_end::checkpoint();
      const uint64_t i = next_claim.fetch_add(1);
      if (i >= n) break;
      cells.publish(i, with_worker_encoder(state, tokenizer, [&](Tokenizer& fork) {
                      return encode_chunk(chunks[i], fork);
                    }));
      if (sink) flush_ready_chunks(*sink, cells);
    }
    if (sink) flush_ready_chunks(*sink, cells);
  });

  std::vector<ChunkResult> results;
  results.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<ChunkResult> r = cells.take(i);
    if (!r) internal_failure("every claimed chunk was encoded");
    results.push_back(std::move(*r));
  }
  if (std::optional<DocumentFailure> first = first_chunk_failure(results)) {
    return failed_chunks(std::move(first), failure);
  }
  merge_chunk_rows(results, out.row_lengths);
  uint64_t total_ids = 0;
  for (const ChunkResult& r : results) total_ids += r.ids.size();

  if (sink && !sink->overflowed && total_ids <= sink->capacity) {
    std::vector<uint64_t> starts;
    uint64_t at = sink->filled_ids;
    for (size_t i = sink->next_chunk; i < n; ++i) {
      starts.push_back(at);
      at += results[i].ids.size();
    }
    copy_chunk_ids(sink->buffer, results, starts, sink->next_chunk);
    // Not shrunk: the unwritten room costs no memory, and the whole buffer can serve a later
    // batch once this result has gone.
    out.ids = TokenIds::adopt(sink->buffer, total_ids, sink->capacity);
    sink_buffer.s = nullptr;
    release_results(std::move(results), total_ids);
  } else {
    out.ids = concat_chunk_ids(std::move(results));
  }
  return out;
}

}  // namespace vornalith
