// File encoding of a BPETokenizer: every document of every file of a source, loaded natively
// (mapped, or decompressed into memory), in one EncodedBatch shaped like a batch call's. Serially
// on the object's main encoder, or in parallel: JSON Lines and separated text cut into
// document-aligned pieces, whole-file text planned like batch documents (so a huge file is cut
// into fragments and rejoined into one row).
#pragma once

#include <variant>

#include "batch/mod.h"
#include "input/mod.h"

namespace vornalith {

// The rows of every document, files in path order; or what stopped the call (a file that cannot
// be loaded, or the first JSON line in file order that cannot be read). Both roads give the same
// result. Runs without touching Python; with `parallel` false it never touches the thread pool.
std::variant<EncodedBatch, FileCallFailure> encode_file_source_bpe(
    const Tokenizer& tokenizer, BpeBatchState& state, const FileSourceSettings& settings,
    bool parallel);

// The smallest piece that a file is cut into for parallel encoding: the chunk target of a batch of
// `total` bytes on `threads` threads.
uint64_t min_file_piece(uint64_t total, uint64_t threads);

}  // namespace vornalith
