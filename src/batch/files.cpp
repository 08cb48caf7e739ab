#include "batch/files.h"

namespace vornalith {

namespace {

using Views = std::vector<std::span<const uint8_t>>;

// The frame of both classes: loads the files, hands their views and total size to
// encode(views, total, failure), and turns a document failure into its message. The files are
// released before this returns.
template <class Encode>
std::variant<EncodedBatch, FileCallFailure> encode_loaded_files(
    const FileSourceSettings& settings, bool parallel, Encode&& encode) {
  Result<std::vector<LoadedFile>> loaded = load_source_files(settings.paths, parallel);
  if (!loaded) {
    const bool memory = loaded.error().kind() == ErrorReport::Kind::MemoryRefused;
    return FileCallFailure{memory ? FileCallFailure::Kind::Memory : FileCallFailure::Kind::Load,
                           loaded.error().message()};
  }
  Views views;
  uint64_t total = 0;
  for (const LoadedFile& f : loaded.value()) {
    views.push_back(f.view());
    total += f.view().size();
  }
  std::optional<DocumentFailure> failure;
  EncodedBatch out = encode(views, total, failure);
  if (failure) {
    return FileCallFailure{FileCallFailure::Kind::Document,
                           document_failure_message(settings.paths, views, *failure)};
  }
  return out;
}

// The serial road of both classes: every document of every file in order, one row each, until
// the first that cannot be read.
template <class Encode>
std::optional<DocumentFailure> encode_views(const Views& views, const SourceKind& kind,
                                            DocumentCheck check, EncodedBatch& out,
                                            Encode&& encode) {
  for (const std::span<const uint8_t>& view : views) {
    if (std::optional<DocumentFailure> failure =
            encode_span_documents(view.data(), view.size(), kind, check, out, encode)) {
      return failure;
    }
  }
  return std::nullopt;
}

// ---- BPETokenizer ----------------------------------------------------------------------------

EncodedBatch bpe_serially(const Tokenizer& tokenizer, BpeBatchState& state, const Views& views,
                          uint64_t total, const SourceKind& kind,
                          std::optional<DocumentFailure>& failure) {
  return with_main_encoder(state, tokenizer, [&](Tokenizer& fork) {
    EncodedBatch out;
    out.ids.reserve(initial_id_room(total));
    failure = encode_views(views, kind, DocumentCheck::None, out,
                           [&](const uint8_t* data, size_t len, TokenIds& ids) {
                             encode_document(fork, data, len, ids);
                           });
    return failure ? EncodedBatch{} : std::move(out);
  });
}

EncodedBatch bpe_in_parallel(const Tokenizer& tokenizer, BpeBatchState& state, const Views& views,
                             uint64_t total, const SourceKind& kind,
                             std::optional<DocumentFailure>& failure) {
  const SourceKind::Text* text = kind.text();
  if (text != nullptr && !text->separator) {
    // Each file is one document: the batch road groups small files and cuts large ones.
    std::vector<DocumentView> documents;
    documents.reserve(views.size());
    for (const auto& v : views) documents.push_back({v.data(), v.size()});
    const ChunkPlan plan = plan_chunks(tokenizer, documents);
    return encode_chunks_parallel(state, tokenizer, plan.chunks, plan.total_bytes);
  }
  const uint64_t min_piece = chunk_target(total);
  std::vector<Chunk> chunks;
  for (const FilePieceRange& p : file_chunk_pieces(views, kind, min_piece)) {
    chunks.emplace_back(
        FilePiece{views[p.file].data() + p.range.start, p.range.end - p.range.start, &kind});
  }
  return encode_chunks_parallel(state, tokenizer, chunks, total, &failure);
}

// ---- SentencePieceTokenizer ------------------------------------------------------------------

EncodedBatch sp_serially(const SpFileContext& context, SpScratchSlots& slots,
                         std::optional<DocumentFailure>& failure) {
  return with_main_scratch(slots, [&](SpEncodeScratch& scratch) {
    EncodedBatch out;
    failure = encode_views(context.files, context.kind, DocumentCheck::Utf8, out,
                           [&](const uint8_t* data, size_t len, TokenIds& ids) {
                             encode_with_added_tokens(
                                 context.model, scratch,
                                 std::string_view(reinterpret_cast<const char*>(data), len), ids);
                           });
    return failure ? EncodedBatch{} : std::move(out);
  });
}

// Every kind is cut into document-aligned pieces; a piece is never split further, so a file of
// whole-file text is encoded by one worker.
EncodedBatch sp_in_parallel(const SpFileContext& context, SpScratchSlots& slots, uint64_t total,
                            std::optional<DocumentFailure>& failure) {
  const uint64_t min_piece = chunk_target(total);
  const std::vector<FilePieceRange> pieces =
      file_chunk_pieces(context.files, context.kind, min_piece);
  std::vector<ChunkResult> results = encode_chunks_collect(context, slots, pieces);
  failure = first_chunk_failure(results);
  return failure ? EncodedBatch{} : merge_chunk_rows(std::move(results));
}

}  // namespace

std::variant<EncodedBatch, FileCallFailure> encode_file_source_bpe(
    const Tokenizer& tokenizer, BpeBatchState& state, const FileSourceSettings& settings,
    bool parallel) {
  // One hold for the whole call, as for a batch (batch/mod.cpp): the tables grow as they fill.
  const LearnedUse use(*tokenizer.learned, /*input_bytes=*/0);
  return encode_loaded_files(
      settings, parallel,
      [&](const Views& views, uint64_t total, std::optional<DocumentFailure>& failure) {
        return parallel ? bpe_in_parallel(tokenizer, state, views, total, settings.kind, failure)
                        : bpe_serially(tokenizer, state, views, total, settings.kind, failure);
      });
}

std::variant<EncodedBatch, FileCallFailure> encode_file_source_sentencepiece(
    const SentencePieceBPE& model, SpScratchSlots& slots, const FileSourceSettings& settings,
    bool parallel) {
  return encode_loaded_files(
      settings, parallel,
      [&](const Views& views, uint64_t total, std::optional<DocumentFailure>& failure) {
        const SpFileContext context{model, views, settings.kind};
        return parallel ? sp_in_parallel(context, slots, total, failure)
                        : sp_serially(context, slots, failure);
      });
}

}  // namespace vornalith
