/*
 * Python class SentencePieceTokenizer, wrapping a loaded SentencePieceBPE model. Objects come only
 * from loaders. loaded_sp_tokenizer_object raises load errors, prepares numpy, and pairs the
 * immutable model with a scratch used by single-text encodes. encode and encode_no_normalize take
 * an exclusive borrow because they change that scratch; decode, the views and repr take shared
 * borrows. The batch and file methods come from BatchMethods, with sp_batch and sp_files supplying
 * the encoding on the object's batch slots.
 */
#include "bindings/sp_tokenizer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/files.h"
#include "batch/sentencepiece.h"
#include "bindings/batch_methods.h"
#include "bindings/bpe_tokenizer.h"
#include "bindings/documents.h"
#include "bindings/file_source.h"
#include "bindings/padding.h"
#include "bindings/wrap.h"
#include "load_tokenizer/sentencepiece.h"
#include "util/utf8.h"

namespace vornalith {

PyRef create_sp_tokenizer_object(SpTokenizerPayload payload, PyTypeObject* type) {
  return new_counted_object(type, std::move(payload));
}

// The old scratch and batch slots are detached with release() and never destroyed, so no
// destructor runs on them; fresh ones replace them.
void renew_after_fork(SpTokenizerPayload& payload) {
  (void)payload.scratch.release();
  payload.scratch = std::make_unique<SpEncodeScratch>(sp_scratch_new());
  (void)payload.batch.release();
  payload.batch = std::make_unique<SpScratchSlots>();
}

PyRef loaded_sp_tokenizer_object(Result<SentencePieceBPE> loaded) {
  // A failed load raises through raise_load_error and goes no further.
  if (!loaded) raise_load_error(loaded.error());
  ensure_numpy();  // with the tokenizer, not in its first encode (as for BPETokenizer)
  PyTypeObject* type = require_class_type_object(sp_tokenizer_class());
  // The model is shared read-only, while the scratch is changed by each single-text encode.
  SpTokenizerPayload payload{std::make_unique<const SentencePieceBPE>(std::move(loaded).value()),
                             std::make_unique<SpEncodeScratch>(sp_scratch_new())};
  return create_sp_tokenizer_object(std::move(payload), type);
}

namespace {

SpTokenizerObject& sp_object(PyObject* self) {
  return object_cast<SpTokenizerObject>(self);
}

// ---- Loading ----------------------------------------------------------------------------------

constexpr Parameters<1> kFromHfParams{"SentencePieceTokenizer.from_hf", {"path"}, 1, 1};
PyRef sp_from_hf(PyObject*, const Args<1>& args) {
  // Reads the tokenizer.json found at `path` and loads it as a SentencePiece model.
  return loaded_sp_tokenizer_object(load_hf_sentencepiece(tokenizer_json_at(args[0])));
}

// ---- Single texts -----------------------------------------------------------------------------

constexpr Parameters<1> kEncodeParams{"SentencePieceTokenizer.encode", {"input"}, 1, 1};
PyRef sp_encode(PyObject* self, const Args<1>& args) {
  SpTokenizerObject& obj = sp_object(self);
  // Exclusive, because the encode writes to the object's single scratch.
  ExclusiveBorrow borrow(obj);
  TokenIds ids;
  {
    // The document and its view live only in this block, so they are gone before the result array
    // is built.
    const Document document = extract_document(args[0]);
    const DocumentView view = document.view();
    // A str is taken as valid UTF-8. Bytes are checked, and invalid bytes raise a ValueError
    // before anything is encoded.
    if (!document.is_str()) {
      Result<std::string_view> checked = check_document_utf8(view.data, view.len);
      if (!checked) raise(PyExc_ValueError, checked.error().message());
    }
    SpEncodeScratch& scratch = *obj.payload.scratch;
    encode_with_added_tokens(*obj.payload.model, scratch, view.text(), ids);
    // The scratch is trimmed after each encode, because it persists on the object between calls.
    sp_scratch_trim(scratch);
  }
  return uint32_array_from(std::move(ids));
}

constexpr Parameters<1> kEncodeNoNormalizeParams{
    "SentencePieceTokenizer.encode_no_normalize", {"input"}, 1, 1};
PyRef sp_encode_no_normalize(PyObject* self, const Args<1>& args) {
  SpTokenizerObject& obj = sp_object(self);
  ExclusiveBorrow borrow(obj);
  // Unlike encode, this accepts only a str input, through the TextArg conversion.
  const TextArg text = convert_arg<TextArg>(args[0], "input");
  TokenIds ids;
  SpEncodeScratch& scratch = *obj.payload.scratch;
  encode_no_normalize(*obj.payload.model, scratch, text.utf8, ids);
  sp_scratch_trim(scratch);
  return uint32_array_from(std::move(ids));
}

// Whether decoding drops one leading space: the model puts "▁" in front of texts.
bool prepends_metaspace(const SentencePieceBPE& model) {
  // True when the metaspace split is on and the prepend scheme is not "never", or when any
  // normalizer step is a PrependStep.
  const bool metaspace_prepends =
      model.metaspace_split != kNoMetaspace && model.prepend_scheme != kPrependNever;
  return metaspace_prepends ||
         std::any_of(model.normalizer.begin(), model.normalizer.end(),
                     [](const NormalizerStep& s) { return std::holds_alternative<PrependStep>(s); });
}

constexpr Parameters<1> kDecodeParams{"SentencePieceTokenizer.decode", {"tokens"}, 1, 1};
PyRef sp_decode(PyObject* self, const Args<1>& args) {
  SpTokenizerObject& obj = sp_object(self);
  SharedBorrow borrow(obj);
  const std::vector<uint32_t> tokens = extract_decode_tokens(args[0]);
  const SentencePieceBPE& model = *obj.payload.model;
  const Vocabulary& vocab = model.vocab;
  std::string bytes;
  for (const uint32_t id : tokens) {
    if (id < vocab.size()) bytes += vocab.at(id);  // ids beyond the vocabulary are skipped
  }
  // The pieces' bytes are joined first and then passed through utf8_lossy, before the metaspace
  // scan.
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  // Replaces every kMetaspace with one space, and `copied` marks the end of the text already
  // moved. Example: "▁hello▁world" becomes " hello world".
  for (size_t at = text.find(kMetaspace), copied = 0;; at = text.find(kMetaspace, copied)) {
    if (at == std::string::npos) {
      out.append(text, copied);
      break;
    }
    out.append(text, copied, at - copied);
    out += ' ';
    copied = at + kMetaspace.size();
  }
  // Drops exactly one leading space, and only for a model that prepends: " hello world" becomes
  // "hello world". The result is returned as bytes, not str.
  const size_t skip = prepends_metaspace(model) && out.starts_with(' ') ? 1 : 0;
  return PyRef::checked(
      PyBytes_FromStringAndSize(out.data() + skip, Py_ssize_t(out.size() - skip)));
}

// ---- Views ------------------------------------------------------------------------------------

PyRef sp_vocab_size(PyObject* self) {
  SpTokenizerObject& obj = sp_object(self);
  SharedBorrow borrow(obj);
  return PyRef::checked(PyLong_FromSize_t(obj.payload.model->vocab.size()));
}

PyRef sp_vocab(PyObject* self) {
  SpTokenizerObject& obj = sp_object(self);
  SharedBorrow borrow(obj);
  return vocab_to_dict(obj.payload.model->vocab.entries);
}

PyRef sp_merges(PyObject* self) {
  SpTokenizerObject& obj = sp_object(self);
  SharedBorrow borrow(obj);
  const SentencePieceBPE& model = *obj.payload.model;
  // Each merge key is paired with its rank; merges_to_python turns these pairs into the Python
  // view using the vocabulary.
  std::vector<std::pair<uint64_t, uint32_t>> ranked;
  ranked.reserve(model.merges.size());
  for (const auto& [key, merge] : model.merges) ranked.emplace_back(key, merge.rank);
  return merges_to_python(std::move(ranked), model.vocab);
}

PyRef sp_repr(PyObject* self) {
  SpTokenizerObject& obj = sp_object(self);
  SharedBorrow borrow(obj);
  return PyRef::checked(PyUnicode_FromString(sp_debug_text(*obj.payload.model).c_str()));
}

// ---- Batches ----------------------------------------------------------------------------------

// The batch of `inputs`, encoded with the lock released while the caller holds its shared borrow,
// on the object's scratch slots.
// With a forbid check the documents are scanned first and nothing is encoded on a hit; then
// documents that did not come from a str are checked for UTF-8, in input order, before any is
// encoded.
EncodedBatch sp_batch(SpTokenizerObject& obj, PyObject* inputs, bool parallel,
                      ForbidCheck* forbid, bool result_needs_awkward) {
  const SentencePieceBPE& model = *obj.payload.model;
  return encode_batch_input(
      inputs,
      [&](const std::vector<DocumentView>& views, bool documents_are_str) -> Result<EncodedBatch> {
        // On a forbid hit an empty batch is returned and no document is encoded.
        if (forbid != nullptr && forbid->found_in(views, parallel)) return EncodedBatch{};
        if (!documents_are_str) {
          for (const DocumentView& v : views) {
            Result<std::string_view> checked = check_document_utf8(v.data, v.len);
            // The first invalid document, in input order, ends the batch with its error before any
            // encoding starts.
            if (!checked) return std::move(checked).error();
          }
        }
        // Encodes on the object's batch slots, which are separate from the single-text scratch.
        return batch_encode_sentencepiece(model, *obj.payload.batch, views, parallel);
      },
      parallel, result_needs_awkward);
}

// The file source on the object's scratch slots.
std::variant<EncodedBatch, FileCallFailure> sp_files(SpTokenizerObject& obj,
                                                     const FileSourceSettings& settings,
                                                     bool parallel) {
  // Files are read and encoded with the same model and the same batch slots as sp_batch.
  return encode_file_source_sentencepiece(*obj.payload.model, *obj.payload.batch, settings,
                                          parallel);
}

using Batches = BatchMethods<SpTokenizerObject, sp_object, sp_batch, sp_files>;

constexpr Parameters<2> kEncodeBatchParams{
    "SentencePieceTokenizer.encode_batch", {"inputs", "parallel"}, 1, 1};
constexpr Parameters<2> kEncodeBatchListParams{
    "SentencePieceTokenizer.encode_batch_list", {"inputs", "parallel"}, 1, 1};
constexpr Parameters<3> kEncodeBatchListCompatParams{
    "SentencePieceTokenizer._encode_batch_list_compat", {"inputs", "options", "parallel"}, 2, 2};
constexpr Parameters<3> kEncodeBatchPaddedParams{
    "SentencePieceTokenizer.encode_batch_padded", {"inputs", "options", "parallel"}, 2, 2};
constexpr Parameters<2> kEncodeFilesParams{
    "SentencePieceTokenizer.encode_files", {"source", "parallel"}, 1, 1};

// ---- The class --------------------------------------------------------------------------------

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStaticFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// from_hf is static, since it creates the object; every other method needs a loaded tokenizer.
PyMethodDef kMethods[] = {
    {"from_hf", as_cfunction(method_wrapper<kFromHfParams, sp_from_hf>), kStaticFlags,
     "from_hf(path)\n--\n\n"},
    {"encode_batch", as_cfunction(method_wrapper<kEncodeBatchParams, Batches::encode_batch>),
     kMethodFlags,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs, returns the same awkward.Array shape, and honors the\n"
     "same `parallel` keyword as BPETokenizer.encode_batch. Documents must\n"
     "be valid UTF-8."},
    {"encode_batch_list",
     as_cfunction(method_wrapper<kEncodeBatchListParams, Batches::encode_batch_list>),
     kMethodFlags,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_list: the same batch encode with natively\n"
     "built lists, for the SentencePiece backend."},
    {"_encode_batch_list_compat",
     as_cfunction(
         method_wrapper<kEncodeBatchListCompatParams, Batches::encode_batch_list_compat>),
     kMethodFlags,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer._encode_batch_list_compat: the same non-public\n"
     "entrypoint (row assembly options via _WrapTruncate), for the\n"
     "SentencePiece backend."},
    {"encode_batch_padded",
     as_cfunction(method_wrapper<kEncodeBatchPaddedParams, Batches::encode_batch_padded>),
     kMethodFlags,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "See BPETokenizer.encode_batch_padded: the same padded-matrix batch\n"
     "encode, for the SentencePiece backend."},
    {"encode", as_cfunction(method_wrapper<kEncodeParams, sp_encode>), kMethodFlags,
     "encode($self, input)\n--\n\n"
     "Encode a single document (str or UTF-8 bytes), with a pretoken cache\n"
     "that persists across calls."},
    {"encode_files", as_cfunction(method_wrapper<kEncodeFilesParams, Batches::encode_files>),
     kMethodFlags,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources, applies the same chunking policy, and honors the same\n"
     "`parallel` keyword as BPETokenizer.encode_files, and likewise\n"
     "returns an awkward.Array with one row of token ids per document."},
    {"encode_no_normalize",
     as_cfunction(method_wrapper<kEncodeNoNormalizeParams, sp_encode_no_normalize>), kMethodFlags,
     "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", as_cfunction(method_wrapper<kDecodeParams, sp_decode>), kMethodFlags,
     "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"vocab_size", getter_wrapper<sp_vocab_size>, nullptr, kVocabSizeDoc, nullptr},
    {"vocab", getter_wrapper<sp_vocab>, nullptr, kVocabDoc, nullptr},
    {"merges", getter_wrapper<sp_merges>, nullptr, kMergesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(unary_wrapper<sp_repr>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<SpTokenizerObject>)},
    {0, nullptr},
};

// kNoConstructorFlag leaves the class without a public constructor, so instances come only from
// from_hf and the other loaders.
ClassDef g_sp_tokenizer_class{{"builtins.SentencePieceTokenizer", int(sizeof(SpTokenizerObject)),
                               0, Py_TPFLAGS_DEFAULT | kNoConstructorFlag, kSlots}};

}  // namespace

ClassDef& sp_tokenizer_class() {
  return g_sp_tokenizer_class;
}

}  // namespace vornalith
