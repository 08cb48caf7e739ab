// The SentencePieceTokenizer class: loading (from_hf), single-text encode (with and without the
// normalizer), decode, batch and file encoding with the interpreter lock released, the vocabulary
// views and __repr__. Instances come from SentencePieceTokenizer.from_hf and load_hf_json.
#pragma once

#include "bindings/bridge.h"

#include <memory>

#include "batch/sentencepiece.h"
#include "bpe/sentencepiece.h"
#include "util/error.h"

namespace vornalith {

// What a SentencePieceTokenizer object owns: the model; the scratch that encode and
// encode_no_normalize use exclusively, so that their word caches carry over from call to call;
// and the scratch slots of the batch and file paths (one per pool thread and one for the serial
// road), which keep their caches across calls too. The slots hold locks and cannot move, so they
// live on the heap and the payload stays movable.
struct SpTokenizerPayload {
  std::unique_ptr<const SentencePieceBPE> model;
  std::unique_ptr<SpEncodeScratch> scratch;
  std::unique_ptr<SpScratchSlots> batch = std::make_unique<SpScratchSlots>();
};

using SpTokenizerObject = CountedObject<SpTokenizerPayload>;

// In the child of a fork taken while a call used the object: a fresh scratch and fresh scratch
// slots (the parent's threads may have been writing to them); the old ones are abandoned.
void renew_after_fork(SpTokenizerPayload& payload);

ClassDef& sp_tokenizer_class();

// A new instance of `type` (SentencePieceTokenizer) owning the payload; on failure the payload is
// released.
PyRef create_sp_tokenizer_object(SpTokenizerPayload payload, PyTypeObject* type);
// The instance of a load's model with a fresh scratch; a failed load raises RuntimeError with its
// report.
PyRef loaded_sp_tokenizer_object(Result<SentencePieceBPE> loaded);

}  // namespace vornalith
