/*
 * Python class for the byte-level BPE tokenizer. Constructors load a tiktoken file, the default
 * one or a named one, or an HF tokenizer.json into a counted object, importing NumPy at load time.
 * Single encode takes an exclusive borrow of the object, while decode, the views and the shared
 * batch and file methods take shared ones. The batch and file methods come from BatchMethods,
 * instantiated with bpe_batch and bpe_files. Token-id arguments arrive as one-dimensional NumPy
 * arrays of four integer dtypes or as any other object, and are range-checked to uint32. The
 * method table, getters and type slots at the end define one ClassDef.
 */
#include "bindings/bpe_tokenizer.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <string>
#include <type_traits>

#include "batch/files.h"
#include "bindings/batch_methods.h"
#include "bindings/documents.h"
#include "bindings/file_source.h"
#include "bindings/padding.h"
#include "bindings/wrap.h"
#include "bpe/encode.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/tiktoken.h"

namespace vornalith {

PyRef create_bpe_tokenizer_object(BpeTokenizerPayload payload, PyTypeObject* type) {
  return new_counted_object(type, std::move(payload));
}

// The old batch state is released without being destroyed, so none of its teardown runs in this
// process, and an empty one takes its place. The tokenizer is replaced by a copy with its own
// caches, and the old one is abandoned rather than destroyed.
void renew_after_fork(BpeTokenizerPayload& payload) {
  (void)payload.batch.release();
  payload.batch = std::make_unique<BpeBatchState>();
  Tokenizer fresh = copy_with_own_caches(payload.tokenizer);
  abandon(std::move(payload.tokenizer));
  payload.tokenizer = std::move(fresh);
}

// ---- Token-id arguments ---------------------------------------------------------------------

namespace {

// Element i of a one-dimensional array at any stride and alignment.
template <class T>
T element_at(PyArrayObject* array, npy_intp i) {
  // The element's bytes are copied from byte offset i times stride, so unaligned data and any
  // stride, negative included, read correctly. With int64 and stride 8, element 3 starts at byte
  // 24.
  T v;
  std::memcpy(&v, PyArray_BYTES(array) + i * PyArray_STRIDE(array, 0), sizeof v);
  return v;
}

template <class T>
std::vector<uint32_t> convert_int_array(PyArrayObject* array) {
  // Every element must fit uint32, or OverflowError names the offending value: an int64 -1 or
  // 4294967296 raises, while 4294967295 passes. The sign test comes first, so a negative value is
  // never cast to uint64.
  const npy_intp n = PyArray_DIM(array, 0);
  std::vector<uint32_t> ids(static_cast<size_t>(n));
  for (npy_intp i = 0; i < n; ++i) {
    const T v = element_at<T>(array, i);
    bool negative = false;
    if constexpr (std::is_signed_v<T>) negative = v < 0;
    if (negative || uint64_t(v) > 0xFFFFFFFFull) {
      raise(PyExc_OverflowError, token_id_overflow_message(std::to_string(v)));
    }
    ids[size_t(i)] = uint32_t(v);
  }
  return ids;
}

}  // namespace

// Dispatch goes by dtype: uint32 is taken as is, while int64, int32 and uint64 are converted with
// range checks. Any other dtype, any other number of dimensions and any non-array falls through to
// to_token_id_list.
std::vector<uint32_t> extract_decode_tokens(PyObject* obj) {
  std::vector<uint32_t> out;
  ensure_numpy();
  if (PyArray_Check(obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == 1) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* descr = PyArray_DESCR(array);
    const npy_intp n = PyArray_DIM(array, 0);
    if (dtype_equivalent(descr, NPY_UINT32)) {
      // An empty array returns before the resize and memcpy, whose data pointer may be null.
      if (n == 0) return out;
      out.resize(size_t(n));
      // A one-dimensional array that is C- or F-contiguous has adjacent elements, so one memcpy of
      // n times 4 bytes reads them all.
      const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
      if (contiguous && PyArray_DATA(array) != nullptr) {
        // Copied once, then checked and read only in the copy.
        std::memcpy(out.data(), PyArray_DATA(array), size_t(n) * sizeof(uint32_t));
        return out;
      }
      // A strided view is read one element at a time through its stride.
      for (npy_intp i = 0; i < n; ++i) out[size_t(i)] = element_at<uint32_t>(array, i);
      return out;
    }
    if (dtype_equivalent(descr, NPY_INT64)) {
      out = convert_int_array<int64_t>(array);
      return out;
    }
    if (dtype_equivalent(descr, NPY_INT32)) {
      out = convert_int_array<int32_t>(array);
      return out;
    }
    if (dtype_equivalent(descr, NPY_UINT64)) {
      out = convert_int_array<uint64_t>(array);
      return out;
    }
  }
  out = to_token_id_list(obj);
  return out;
}

// ---- Views ----------------------------------------------------------------------------------

PyRef vocab_to_dict(std::span<const SharedBytes> vocab) {
  // Ids whose entry is empty are skipped, so the dict can hold fewer keys than vocab_size reports.
  PyRef dict = PyRef::checked(PyDict_New());
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string& entry = *vocab[id];
    if (entry.empty()) continue;
    PyRef key = PyRef::checked(PyLong_FromSize_t(id));
    PyRef value = PyRef::checked(PyBytes_FromStringAndSize(entry.data(), Py_ssize_t(entry.size())));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_python_error();
  }
  return dict;
}

// A merge key packs the left id into its high 32 bits and the right id into its low 32, so
// 0x0000000500000007 means (5, 7). Sorting by the ranked value puts merges in rank order. ranked
// is taken by value, so sorting leaves the caller's data alone.
PyRef merges_to_python(std::vector<std::pair<uint64_t, uint32_t>> ranked, const Vocabulary& vocab) {
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::pair<std::string_view, std::string_view>> merges;
  merges.reserve(ranked.size());
  for (const auto& [key, rank] : ranked) {
    const uint64_t left = key >> 32, right = key & 0xFFFFFFFFu;
    // Every id is checked before any Python object is built, so a bad merge map fails without a
    // half-filled list.
    if (left >= vocab.size() || right >= vocab.size()) {
      internal_failure("merge (" + std::to_string(left) + ", " + std::to_string(right) +
                       ") names an id outside the vocabulary of " + std::to_string(vocab.size()) +
                       " entries");
    }
    merges.emplace_back(vocab.at(left), vocab.at(right));
  }
  // The list is created at full length and filled by PyList_SET_ITEM, which steals the reference,
  // hence the release.
  PyRef list = PyRef::checked(PyList_New(Py_ssize_t(merges.size())));
  for (size_t i = 0; i < merges.size(); ++i) {
    const auto& [left, right] = merges[i];
    PyRef a = PyRef::checked(PyBytes_FromStringAndSize(left.data(), Py_ssize_t(left.size())));
    PyRef b = PyRef::checked(PyBytes_FromStringAndSize(right.data(), Py_ssize_t(right.size())));
    PyRef pair = PyRef::checked(PyTuple_Pack(2, a.get(), b.get()));
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair.release());
  }
  return list;
}

PyRef loaded_tokenizer_object(Result<Tokenizer> loaded, PyTypeObject* type) {
  // A failed load raises RuntimeError with the rendered error report.
  if (!loaded) raise_load_error(loaded.error());
  // Every result is a NumPy array: import NumPy with the tokenizer, not in its first encode
  // (which would otherwise take some 50 to 100 ms instead of microseconds).
  ensure_numpy();
  return create_bpe_tokenizer_object(BpeTokenizerPayload{std::move(loaded).value()}, type);
}

void raise_load_error(const ErrorReport& report) {
  raise(PyExc_RuntimeError, report.render());
}

hf::TokenizerJson tokenizer_json_at(PyObject* path_arg) {
  const PathArg path = convert_arg<PathArg>(path_arg, "path");
  Result<hf::TokenizerJson> doc = read_tokenizer_json(path.native);
  if (!doc) raise_load_error(doc.error());
  return std::move(doc).value();
}

// ---- Method bodies --------------------------------------------------------------------------

namespace {

// Every method reaches the tokenizer payload through this cast of self.
BpeTokenizerObject& tokenizer_object(PyObject* self) {
  return object_cast<BpeTokenizerObject>(self);
}

constexpr Parameters<0> kNewParams{"BPETokenizer", {}, 0, 0};
// The constructor takes no arguments and loads the default tiktoken file.
PyRef bpe_new(PyTypeObject* type, const Args<0>&) {
  return loaded_tokenizer_object(load_tiktoken(default_tiktoken_path()), type);
}

constexpr Parameters<1> kFromTiktokenParams{"BPETokenizer.from_tiktoken", {"path"}, 1, 1};
PyRef bpe_from_tiktoken(PyObject*, const Args<1>& args) {
  const PathArg path = convert_arg<PathArg>(args[0], "path");
  // A static method receives no type, so the class's registered type object is looked up for the
  // new instance.
  PyTypeObject* type = require_class_type_object(bpe_tokenizer_class());
  return loaded_tokenizer_object(load_tiktoken(path.native), type);
}

constexpr Parameters<1> kFromHfParams{"BPETokenizer.from_hf", {"path"}, 1, 1};
PyRef bpe_from_hf(PyObject*, const Args<1>& args) {
  const hf::TokenizerJson doc = tokenizer_json_at(args[0]);
  PyTypeObject* type = require_class_type_object(bpe_tokenizer_class());
  return loaded_tokenizer_object(load_hf_bpe(doc), type);
}

constexpr Parameters<1> kEncodeParams{"BPETokenizer.encode", {"input"}, 1, 1};
PyRef bpe_encode(PyObject* self, const Args<1>& args) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  // An exclusive borrow, so this call fails instead of waiting while a batch or file call holds a
  // shared one.
  ExclusiveBorrow borrow(obj);
  TokenIds ids;
  {
    // The block ends the document's lifetime before the result array is built.
    const Document document = extract_document(args[0]);
    const DocumentView text = document.view();
    encode_text(obj.payload.tokenizer, text.data, text.len, ids);
  }
  return uint32_array_from(std::move(ids));
}

// The batch of `inputs` on the object's batch state; the shared borrow taken by the caller stays
// held while the lock is released, so encode on the object fails meanwhile instead of waiting.
// With a forbid check the documents are scanned first, and nothing is encoded on a hit.
EncodedBatch bpe_batch(BpeTokenizerObject& obj, PyObject* inputs, bool parallel,
                       ForbidCheck* forbid, bool result_needs_awkward) {
  const Tokenizer& tokenizer = obj.payload.tokenizer;
  BpeBatchState& state = *obj.payload.batch;
  return encode_batch_input(
      inputs,
      [&](const std::vector<DocumentView>& views, bool) -> Result<EncodedBatch> {
        // On a forbidden hit, an empty batch returns without encoding; the caller raises
        // SpecialTokenFound afterwards.
        if (forbid != nullptr && forbid->found_in(views, parallel)) return EncodedBatch{};
        return batch_encode_bpe(tokenizer, state, views, parallel);
      },
      parallel, result_needs_awkward);
}

// The file source on the object's batch state.
std::variant<EncodedBatch, FileCallFailure> bpe_files(BpeTokenizerObject& obj,
                                                      const FileSourceSettings& settings,
                                                      bool parallel) {
  // The file source runs on the same batch state as bpe_batch, so both share the worker caches.
  return encode_file_source_bpe(obj.payload.tokenizer, *obj.payload.batch, settings, parallel);
}

using Batches = BatchMethods<BpeTokenizerObject, tokenizer_object, bpe_batch, bpe_files>;

constexpr Parameters<2> kEncodeBatchParams{
    "BPETokenizer.encode_batch", {"inputs", "parallel"}, 1, 1};
constexpr Parameters<2> kEncodeBatchListParams{
    "BPETokenizer.encode_batch_list", {"inputs", "parallel"}, 1, 1};
constexpr Parameters<3> kEncodeBatchListCompatParams{
    "BPETokenizer._encode_batch_list_compat", {"inputs", "options", "parallel"}, 2, 2};
constexpr Parameters<3> kEncodeBatchPaddedParams{
    "BPETokenizer.encode_batch_padded", {"inputs", "options", "parallel"}, 2, 2};
constexpr Parameters<2> kEncodeFilesParams{
    "BPETokenizer.encode_files", {"source", "parallel"}, 1, 1};

constexpr Parameters<1> kDecodeParams{"BPETokenizer.decode", {"tokens"}, 1, 1};
PyRef bpe_decode(PyObject* self, const Args<1>& args) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  // Ids are converted while the shared borrow is held, so the vocabulary cannot be swapped during
  // decode.
  const std::vector<uint32_t> tokens = extract_decode_tokens(args[0]);
  const Vocabulary& vocab = *obj.payload.tokenizer.vocab;
  // A first pass checks every id and sums the entry sizes, so the bytes object is allocated once
  // at its exact size. Entries of 3 and 5 bytes give 8. An out-of-range id fails before anything
  // is allocated.
  size_t total = 0;
  for (const uint32_t id : tokens) {
    if (id >= vocab.size()) {
      internal_failure("token id " + std::to_string(id) + " is out of range: the vocabulary has " +
                       std::to_string(vocab.size()) + " entries");
    }
    total += vocab.entries[id]->size();
  }
  PyRef out = PyRef::checked(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total)));
  // The new bytes object is written in place; the loop fills exactly the total counted above.
  char* at = PyBytes_AS_STRING(out.get());
  for (const uint32_t id : tokens) {
    const std::string& entry = *vocab.entries[id];
    std::memcpy(at, entry.data(), entry.size());
    at += entry.size();
  }
  return out;
}

PyRef bpe_vocab_size(PyObject* self) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  // This counts every entry, empty ones included, unlike the dict from vocab.
  return PyRef::checked(PyLong_FromSize_t(obj.payload.tokenizer.vocab->size()));
}

PyRef bpe_vocab(PyObject* self) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  return vocab_to_dict(obj.payload.tokenizer.vocab->entries);
}

PyRef bpe_merges(PyObject* self) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  const Tokenizer& t = obj.payload.tokenizer;
  // The merge map's value is the merged id, which orders merges as their ranks do.
  return merges_to_python({t.merge_map->begin(), t.merge_map->end()}, *t.vocab);
}

// ---- Processor paths, for tests --------------------------------------------------------------

constexpr Parameters<0> kProcessorPathsParams{"BPETokenizer._processor_paths", {}, 0, 0};
// Paths are listed in kProcessorPaths order, leaving out those this processor cannot run.
PyRef bpe_processor_paths(PyObject*, const Args<0>&) {
  PyRef names = PyRef::checked(PyList_New(0));
  for (ProcessorPath path : kProcessorPaths) {
    if (!processor_has_path(path)) continue;
    PyRef name = PyRef::checked(PyUnicode_FromString(processor_path_name(path)));
    if (PyList_Append(names.get(), name.get()) < 0) throw_python_error();
  }
  return names;
}

// The name of a processor path this processor can run.
struct ProcessorPathArg {
  ProcessorPath path;
};

}  // namespace

template <>
struct Converter<ProcessorPathArg> {
  // The name must be a str, name a known path and be runnable here; each failure raises TypeError
  // or ValueError before a tokenizer is copied.
  static ProcessorPathArg convert(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_downcast_error(obj, "str");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (text == nullptr) throw_python_error();
    const std::string name(text, size_t(len));
    const std::optional<ProcessorPath> path = processor_path_named(name);
    if (!path) {
      raise(PyExc_ValueError,
            "unknown processor path '" + name + "' (expected 'scalar', 'avx2' or 'avx512')");
    }
    if (!processor_has_path(*path)) {
      raise(PyExc_ValueError, "processor path '" + name + "' is not available on this processor");
    }
    return {*path};
  }
};

namespace {

// A new tokenizer with the same model whose pretokenizer runs on the named path: the same object
// would keep its worker forks, made for the old path.
constexpr Parameters<1> kWithProcessorPathParams{
    "BPETokenizer._with_processor_path", {"path"}, 1, 1};
PyRef bpe_with_processor_path(PyObject* self, const Args<1>& args) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  const ProcessorPath path = convert_arg<ProcessorPathArg>(args[0], "path").path;
  // The copy gets its own caches, so the new object shares no cached state with this one.
  // Py_TYPE(self) keeps a subclass's type.
  Tokenizer copy = copy_with_own_caches(obj.payload.tokenizer);
  copy.processor_path = path;
  return create_bpe_tokenizer_object(BpeTokenizerPayload{std::move(copy)}, Py_TYPE(self));
}

PyRef bpe_repr(PyObject* self) {
  BpeTokenizerObject& obj = tokenizer_object(self);
  SharedBorrow borrow(obj);
  // The debug text of the tokenizer becomes the repr, read under a shared borrow.
  return PyRef::checked(PyUnicode_FromString(tokenizer_debug(obj.payload.tokenizer).c_str()));
}

// ---- The class ------------------------------------------------------------------------------

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;
// METH_STATIC lets from_tiktoken, from_hf and _processor_paths be called on the class without an
// instance.
constexpr int kStaticFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Each docstring starts with a signature line ended by "--", which Python reads as the text
// signature. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"from_tiktoken", as_cfunction(method_wrapper<kFromTiktokenParams, bpe_from_tiktoken>),
     kStaticFlags, "from_tiktoken(path)\n--\n\n"},
    {"from_hf", as_cfunction(method_wrapper<kFromHfParams, bpe_from_hf>), kStaticFlags,
     "from_hf(path)\n--\n\n"},
    {"encode", as_cfunction(method_wrapper<kEncodeParams, bpe_encode>), kMethodFlags,
     "encode($self, input)\n--\n\n"
     "Encode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    {"encode_batch", as_cfunction(method_wrapper<kEncodeBatchParams, Batches::encode_batch>),
     kMethodFlags,
     "encode_batch($self, inputs, *, parallel=True)\n--\n\n"
     "Encode a batch of documents in parallel on the thread pool, with the\n"
     "GIL released.\n\n"
     "`inputs` is a list of str or a list of bytes (all elements of one type),\n"
     "or an awkward Array of strings or bytestrings, whose flat buffers are\n"
     "used directly, with no Python object per document. For files, use\n"
     "encode_files. Returns an awkward.Array with one row of token ids per\n"
     "document: one flat buffer plus offsets, not one numpy array per document.\n\n"
     "Documents are grouped into chunks of at least 64 KiB (small batches are\n"
     "encoded serially). A document larger than a chunk is split at\n"
     "pretoken-safe boundaries and reassembled with identical tokens, so a\n"
     "single huge document still uses all cores. Chunks are encoded by pooled\n"
     "workers whose pretoken caches persist across calls.\n\n"
     "`parallel=False` encodes everything on the calling thread with identical\n"
     "output, never touching the process-global thread pool; pass it in\n"
     "multiprocessing worker processes, so that they do not each start a\n"
     "thread per processor (the package does not detect them)."},
    {"encode_batch_list",
     as_cfunction(method_wrapper<kEncodeBatchListParams, Batches::encode_batch_list>),
     kMethodFlags,
     "encode_batch_list($self, inputs, *, parallel=True)\n--\n\n"
     "encode_batch, returned as plain Python lists (one list of ints per\n"
     "document). The lists are built natively, for callers that need lists;\n"
     "converting the awkward result instead would go one Python object at a\n"
     "time. Takes the same inputs and `parallel` keyword as encode_batch."},
    {"_encode_batch_list_compat",
     as_cfunction(
         method_wrapper<kEncodeBatchListCompatParams, Batches::encode_batch_list_compat>),
     kMethodFlags,
     "_encode_batch_list_compat($self, inputs, options, *, parallel=True)\n--\n\n"
     "Non-public entrypoint: encode_batch_list with row assembly options\n"
     "(`options` is a _WrapTruncate \u2014 prefix/suffix wrapping, max_tokens\n"
     "truncation, and the fused forbidden-specials scan, which raises\n"
     "SpecialTokenFound on any hit)."},
    {"encode_batch_padded",
     as_cfunction(method_wrapper<kEncodeBatchPaddedParams, Batches::encode_batch_padded>),
     kMethodFlags,
     "encode_batch_padded($self, inputs, options, *, parallel=True)\n--\n\n"
     "encode_batch, assembled into one padded and truncated (rows x width)\n"
     "uint32 matrix plus each row's real length. The rows follow the\n"
     "padded-matrix rules of `options`, a PadTruncate. Returns (matrix,\n"
     "lengths)."},
    {"encode_files", as_cfunction(method_wrapper<kEncodeFilesParams, Batches::encode_files>),
     kMethodFlags,
     "encode_files($self, source, *, parallel=True)\n--\n\n"
     "Encode every document of a set of files in parallel, with the GIL\n"
     "released. Returns an awkward.Array with one row of token ids per\n"
     "document, like encode_batch.\n\n"
     "`source` is a TextFileSource / JsonlFileSource, a single path, or a list\n"
     "of paths (a path or list takes its format from the first file name:\n"
     ".jsonl is JSON Lines with field \"text\", anything else plain text with\n"
     "each file one document). All of the work is native: files are read\n"
     "into memory (decompressed for .gz/.zst) and cut into chunks at\n"
     "document boundaries; a file that is one huge document is\n"
     "split at pretoken-safe boundaries and reassembled with identical\n"
     "tokens; chunks are encoded by pooled workers whose pretoken caches\n"
     "persist across calls.\n\n"
     "`parallel=False` loads and encodes everything on the calling thread with\n"
     "identical output, never touching the process-global thread pool; pass\n"
     "it in multiprocessing worker processes, so that they do not each start\n"
     "a thread per processor (the package does not detect them)."},
    {"decode", as_cfunction(method_wrapper<kDecodeParams, bpe_decode>), kMethodFlags,
     "decode($self, tokens)\n--\n\n"},
    {"_processor_paths",
     as_cfunction(method_wrapper<kProcessorPathsParams, bpe_processor_paths>), kStaticFlags,
     "_processor_paths()\n--\n\n"
     "For tests: the pretokenizer paths this processor can run ('scalar',\n"
     "'avx2', 'avx512'), fastest last."},
    {"_with_processor_path",
     as_cfunction(method_wrapper<kWithProcessorPathParams, bpe_with_processor_path>),
     kMethodFlags,
     "_with_processor_path($self, path)\n--\n\n"
     "For tests: a new tokenizer with the same model whose pretokenizer runs\n"
     "on `path`, one of _processor_paths(); the ids are the same on every path."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so all three attributes are read-only.
PyGetSetDef kAttributes[] = {
    {"vocab_size", getter_wrapper<bpe_vocab_size>, nullptr, kVocabSizeDoc, nullptr},
    {"vocab", getter_wrapper<bpe_vocab>, nullptr, kVocabDoc, nullptr},
    {"merges", getter_wrapper<bpe_merges>, nullptr, kMergesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new routes construction through bpe_new, and tp_dealloc destroys the payload through
// object_dealloc. The zero slot ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("BPETokenizer()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_wrapper<kNewParams, bpe_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_wrapper<bpe_repr>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<BpeTokenizerObject>)},
    {0, nullptr},
};

// The basic size is the whole object, so the payload lives inside each instance.
ClassDef g_bpe_tokenizer_class{
    {"builtins.BPETokenizer", int(sizeof(BpeTokenizerObject)), 0, Py_TPFLAGS_DEFAULT, kSlots}};

}  // namespace

// Static methods and other code fetch the class's type from this one definition.
ClassDef& bpe_tokenizer_class() {
  return g_bpe_tokenizer_class;
}

}  // namespace vornalith
