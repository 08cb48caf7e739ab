// File encoding: every document of every file of a source, loaded natively (read, or
// decompressed, into memory), in one EncodedBatch shaped like a batch call's. Both tokenizer
// classes share the frame (loading, the document walk, the failures) and differ only in how they
// encode:
// - BPETokenizer: serially on the object's main encoder, or in parallel: JSON Lines and separated
//   text cut into document-aligned pieces, whole-file text planned like batch documents (so a
//   huge file is cut into fragments and rejoined into one row).
// - SentencePieceTokenizer: serially on the object's main scratch, or in parallel with every kind
//   cut into document-aligned pieces (a file of whole-file text is one piece, never cut). Its
//   encoder reads UTF-8 unchecked, so each text document is checked first.
#pragma once

#include <variant>

#include "batch/mod.h"
#include "batch/sentencepiece.h"
#include "input/mod.h"

namespace vornalith {

// The rows of every document, files in path order; or what stopped the call (a file that cannot
// be loaded, or the first document in file order that cannot be read). Both roads give the same
// result. Runs without touching Python; with `parallel` false it never touches the thread pool.
std::variant<EncodedBatch, FileCallFailure> encode_file_source_bpe(
    const Tokenizer& tokenizer, BpeBatchState& state, const FileSourceSettings& settings,
    bool parallel);

// The same for a SentencePiece model; a text document that is not valid UTF-8 stops the call too.
std::variant<EncodedBatch, FileCallFailure> encode_file_source_sentencepiece(
    const SentencePieceBPE& model, SpScratchSlots& slots, const FileSourceSettings& settings,
    bool parallel);

}  // namespace vornalith
