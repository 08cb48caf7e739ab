#include "batch/files.h"

#include <algorithm>

#include "util/pool.h"

namespace vornalith {

uint64_t min_file_piece(uint64_t total, uint64_t threads) {
  return std::max<uint64_t>(total / (16 * std::max<uint64_t>(threads, 1)), MIN_CHUNK_BYTES);
}

namespace {

using Views = std::vector<std::span<const uint8_t>>;

EncodedBatch encode_serially(const Tokenizer& tokenizer, BpeBatchState& state, const Views& views,
                             uint64_t total, const SourceKind& kind,
                             std::optional<JsonlFailure>& failure) {
  HeldTokenizer held = acquire_main_encoder(tokenizer, state, total);
  EncodedBatch out;
  out.ids.reserve(initial_id_room(total));
  for (const std::span<const uint8_t>& view : views) {
    failure = for_each_document(view.data(), view.size(), kind,
                                [&](const uint8_t* data, size_t len) {
                                  const size_t before = out.ids.size();
                                  encode_document(held.get(), data, len, out.ids);
                                  out.row_lengths.push_back(out.ids.size() - before);
                                });
    if (failure) return EncodedBatch{};
  }
  return out;
}

EncodedBatch encode_in_parallel(const Tokenizer& tokenizer, BpeBatchState& state,
                                const Views& views, uint64_t total, const SourceKind& kind,
                                std::optional<JsonlFailure>& failure) {
  const SourceKind::Text* text = kind.text();
  if (text != nullptr && !text->separator) {
    // Each file is one document: the batch road groups small files and cuts large ones.
    std::vector<DocumentView> documents;
    documents.reserve(views.size());
    for (const auto& v : views) documents.push_back({v.data(), v.size()});
    const ChunkPlan plan = plan_chunks(tokenizer, documents);
    return encode_chunks_parallel(state, tokenizer, plan.chunks, plan.total_bytes);
  }
  const uint64_t min_piece = min_file_piece(total, pool::thread_count());
  std::vector<Chunk> chunks;
  for (const FilePieceRange& p : file_chunk_pieces(views, kind, min_piece)) {
    chunks.emplace_back(
        FilePiece{views[p.file].data() + p.range.start, p.range.end - p.range.start, &kind});
  }
  return encode_chunks_parallel(state, tokenizer, chunks, total, &failure);
}

}  // namespace

std::variant<EncodedBatch, FileCallFailure> encode_file_source_bpe(
    const Tokenizer& tokenizer, BpeBatchState& state, const FileSourceSettings& settings,
    bool parallel) {
  Result<std::vector<LoadedFile>> loaded = load_source_files(settings.paths, parallel);
  if (!loaded) return FileCallFailure{FileCallFailure::Kind::Load, loaded.error().message()};
  Views views;
  uint64_t total = 0;
  for (const LoadedFile& f : loaded.value()) {
    views.push_back(f.view());
    total += f.view().size();
  }
  std::optional<JsonlFailure> failure;
  EncodedBatch out =
      parallel ? encode_in_parallel(tokenizer, state, views, total, settings.kind, failure)
               : encode_serially(tokenizer, state, views, total, settings.kind, failure);
  if (failure) {
    return FileCallFailure{FileCallFailure::Kind::Document,
                           jsonl_failure_message(settings.paths, views, *failure)};
  }
  return out;
}

}  // namespace vornalith
