// The BPETokenizer class: loading (from_tiktoken, from_hf, the default constructor), single-text
// encode and decode, batch encoding (with the interpreter lock released), the vocabulary views and
// __repr__; plus the pieces the other tokenizer class and the loading entry points reuse: reading a
// tokenizer.json path argument, raising a failed load, the token-id argument of decode and the
// builders of the vocab and merges views.
#pragma once

#include "bindings/bridge.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/mod.h"
#include "bpe/mod.h"
#include "load_tokenizer/hf_records.h"

namespace vornalith {

// What a BPETokenizer object owns. `tokenizer` is used only by encode, exclusively; batch calls
// only read it, as the source of the forks in `batch` (worker slots and main encoder). All of
// them share one learned store (bpe/learned.h), so what encode or any worker learns serves every
// later call. The batch state holds locks and cannot move, so it lives on the heap and the
// payload stays movable.
struct BpeTokenizerPayload {
  Tokenizer tokenizer;
  std::unique_ptr<BpeBatchState> batch = std::make_unique<BpeBatchState>();
};

using BpeTokenizerObject = CountedObject<BpeTokenizerPayload>;

// In the child of a fork taken while a call used the object: fresh worker slots, main encoder and
// tokenizer state with an empty learned store (the parent's threads may have been writing to
// them); the old ones are abandoned.
void renew_after_fork(BpeTokenizerPayload& payload);

ClassDef& bpe_tokenizer_class();

// A new instance of `type` (BPETokenizer) owning the payload; on failure the payload is released.
PyRef create_bpe_tokenizer_object(BpeTokenizerPayload payload, PyTypeObject* type);
// The instance of a load's tokenizer; a failed load raises RuntimeError with its report.
PyRef loaded_tokenizer_object(Result<Tokenizer> loaded, PyTypeObject* type);

// A failed load: RuntimeError with the report's multi-line text.
[[noreturn]] void raise_load_error(const ErrorReport& report);
// The tokenizer.json file that the argument `path` names, read and parsed; a failure is raised
// with raise_load_error.
hf::TokenizerJson tokenizer_json_at(PyObject* path_arg);

// The ids of a decode argument, always copied into a list of their own: an array's memory is not
// ours to read twice, since another thread (NumPy releases the interpreter lock inside large
// copies) or another process (shared memory) may write to it meanwhile.
// Numpy uint32 arrays copied (one block copy when aligned and contiguous); int64, int32 and uint64
// arrays converted with the OverflowError "token id {} does not fit in uint32"; anything else as a
// sequence of int (a str refused). Raises without an argument note.
std::vector<uint32_t> extract_decode_tokens(PyObject* obj);

// {id: bytes} in id order, ids with empty entries left out.
PyRef vocab_to_dict(std::span<const SharedBytes> vocab);

// The docstrings of the vocabulary views both tokenizer classes have.
inline constexpr char kVocabSizeDoc[] =
    "Size of the vocabulary: one greater than the largest token ID,\n"
    "including added tokens.";
inline constexpr char kVocabDoc[] =
    "The vocabulary as a freshly built dict mapping token ID to token\n"
    "bytes, in ID order, including added tokens.";
inline constexpr char kMergesDoc[] =
    "The merge rules as a freshly built list of `(left, right)` byte\n"
    "pairs in merge-priority order.";

// [(left, right), ...] as tuples of the two tokens' bytes, in rank order; `ranked` holds each
// merge's pair key (left id << 32 | right id) and its rank. An id outside `vocab` is an internal
// failure.
PyRef merges_to_python(std::vector<std::pair<uint64_t, uint32_t>> ranked, const Vocabulary& vocab);

}  // namespace vornalith
