#include "bindings/documents.h"

#include "load_tokenizer/json_reader.h"
#include "util/pool.h"
#include "util/utf8.h"

#include <atomic>
#include <string>

namespace vornalith {

Document Document::from_str(PyRef str, const char* utf8, size_t len) {
  Document d;
  d.object_ = std::move(str);
  d.data_ = reinterpret_cast<const uint8_t*>(utf8);
  d.len_ = len;
  d.is_str_ = true;
  return d;
}

Document Document::from_bytes(PyRef bytes) {
  Document d;
  d.data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  d.len_ = uint64_t(PyBytes_GET_SIZE(bytes.get()));
  d.object_ = std::move(bytes);
  return d;
}

Document Document::from_str_units(PyRef str, int width, const void* units, size_t count) {
  Document d;
  d.object_ = std::move(str);
  d.units_ = units;
  d.unit_count_ = count;
  d.unit_width_ = width;
  d.is_str_ = true;
  return d;
}

bool Document::convert() {
  auto utf8 = std::make_shared<std::string>();
  if (!utf8_from_code_units(unit_width_, units_, unit_count_, *utf8)) return false;
  data_ = reinterpret_cast<const uint8_t*>(utf8->data());  // never null, also when empty
  len_ = utf8->size();
  copy_ = std::move(utf8);
  return true;
}

Document Document::from_copy(std::shared_ptr<const std::string> copy) {
  Document d;
  d.data_ = reinterpret_cast<const uint8_t*>(copy->data());  // never null, also when empty
  d.len_ = copy->size();
  d.copy_ = std::move(copy);
  return d;
}

namespace {

// Whether the object is a path given as a str the file-system encoding can encode; every error
// met on the way only means "no".
bool is_str_path(PyObject* obj) {
  PyRef path = PyRef::owned(PyOS_FSPath(obj));
  bool yes = false;
  if (path && PyUnicode_Check(path.get())) {
    yes = static_cast<bool>(PyRef::owned(PyUnicode_EncodeFSDefault(path.get())));
  }
  PyErr_Clear();
  return yes;
}

}  // namespace

Document extract_document(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 == nullptr) throw_python_error();  // a lone surrogate: the UnicodeEncodeError says so
    return Document::from_str(PyRef::borrowed(obj), utf8, size_t(len));
  }
  if (PyBytes_Check(obj)) return Document::from_bytes(PyRef::borrowed(obj));
  if (PyByteArray_Check(obj)) {
    return Document::from_copy(std::make_shared<const std::string>(
        PyByteArray_AS_STRING(obj), size_t(PyByteArray_GET_SIZE(obj))));
  }
  std::string message = "expected str or bytes, got " + type_text(obj);
  if (is_str_path(obj)) message += "; to encode files, use encode_files";
  raise(PyExc_TypeError, message);
}

// ---- Batch input ----------------------------------------------------------------------------

BatchInput BatchInput::from_awkward(PyRef flat_array, std::span<const uint8_t> flat,
                                    PyRef counts_array, std::span<const int64_t> counts) {
  BatchInput b;
  b.awkward_ = true;
  b.flat_array_ = std::move(flat_array);
  b.flat_ = flat;
  b.counts_array_ = std::move(counts_array);
  b.counts_ = counts;
  return b;
}

BatchInput BatchInput::from_list(std::vector<PyRef> items, std::vector<Document> documents) {
  BatchInput b;
  b.items_ = std::move(items);
  b.documents_ = std::move(documents);
  return b;
}

namespace {

// Below this many str documents to convert, the calling thread converts them itself.
constexpr size_t kConvertOnPoolDocuments = 16;

}  // namespace

PyObject* BatchInput::convert_documents() {
  std::vector<Document*> pending;
  for (Document& d : documents_) {
    if (d.needs_conversion()) pending.push_back(&d);
  }
  if (pending.empty()) return nullptr;
  std::atomic<size_t> first_failure{pending.size()};
  auto convert_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (pending[i]->convert()) continue;
      size_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    }
  };
  // A few documents are converted here: the pool's start-up would cost more than the work.
  if (pending.size() < kConvertOnPoolDocuments) {
    convert_range(0, pending.size());
  } else {
    pool::parallel_for(pending.size(), convert_range);
  }
  const size_t failed = first_failure.load();
  return failed < pending.size() ? pending[failed]->object() : nullptr;
}

void raise_utf8_conversion_error(PyObject* str) {
  Py_ssize_t len = 0;
  if (PyUnicode_AsUTF8AndSize(str, &len) == nullptr) throw_python_error();
  internal_failure("a str without a UTF-8 form had one after all");
}

std::vector<DocumentView> BatchInput::views() const {
  return awkward_ ? awkward_document_views(flat_, counts_) : document_views(documents_);
}

namespace {

constexpr const char* kNotABatch =
    "expected a list of str, a list of bytes, or an awkward Array of strings";
constexpr const char* kMixedBatch =
    "all documents in a batch must be of the same type (a list of str or a list of bytes)";
constexpr const char* kBadAwkward = "awkward input must be an array of strings or bytestrings";
constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// What an empty document's view points at when its buffer has no bytes at all: never null.
constexpr uint8_t kNoBytes = 0;

[[noreturn]] void awkward_input_error() {
  PyErr_Clear();  // whatever awkward or NumPy said is replaced by the one message
  raise(PyExc_TypeError, kBadAwkward);
}

// The items of a sequence (not a str, nor a bytes-like object: one document where a batch was
// expected), in iteration order.
std::vector<PyRef> sequence_items(PyObject* inputs) {
  const bool one_document =
      PyUnicode_Check(inputs) || PyBytes_Check(inputs) || PyByteArray_Check(inputs);
  if (one_document || !PySequence_Check(inputs)) raise(PyExc_TypeError, kNotABatch);
  std::vector<PyRef> items;
  items.reserve(sequence_capacity_hint(inputs));
  PyRef iter = PyRef::owned(PyObject_GetIter(inputs));
  if (!iter) {
    PyErr_Clear();
    raise(PyExc_TypeError, kNotABatch);
  }
  while (PyRef item = PyRef::owned(PyIter_Next(iter.get()))) items.push_back(std::move(item));
  if (PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError, kNotABatch);
  }
  return items;
}

// attribute(arg) on the awkward module; null with the exception set on failure.
PyRef call_awkward(PyObject* module, const char* attribute, PyObject* arg) {
  PyRef function = PyRef::owned(PyObject_GetAttrString(module, attribute));
  if (!function) return function;
  return PyRef::owned(PyObject_CallOneArg(function.get(), arg));
}

// A one-dimensional array of `typenum` (or an equivalent dtype).
bool is_vector_of(PyObject* obj, int typenum) {
  if (!PyArray_Check(obj)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_NDIM(array) == 1 && dtype_equivalent(PyArray_DESCR(array), typenum);
}

// The array's elements, read in place; the array stays referenced by the caller. Nothing in this
// module writes to NumPy arrays, and the array is held only while the batch is encoded.
template <class T>
std::span<const T> array_span(PyObject* obj) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const npy_intp n = PyArray_SIZE(array);
  if (n == 0) return {};
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
  if (!PyArray_ISALIGNED(array) || !contiguous || PyArray_DATA(array) == nullptr) {
    raise(PyExc_TypeError, kNotContiguous);
  }
  return {static_cast<const T*>(PyArray_DATA(array)), size_t(n)};
}

}  // namespace

namespace {

// A document of a batch: like extract_document, except that a str whose UTF-8 form the
// interpreter has not made yet is taken as its code units. Converting every such str on the
// calling thread, with the interpreter lock held, kept the pool waiting on a stream of new text;
// BatchInput::convert_documents does it on the pool instead. The str then keeps no UTF-8 copy,
// so a str encoded again is converted again: with one thread, the interpreter's conversion
// (which it keeps in the str) serves better.
Document batch_document(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return extract_document(obj);
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(obj) < 0) throw_python_error();
#endif
  const bool has_utf8 =
      PyUnicode_IS_ASCII(obj) || reinterpret_cast<PyCompactUnicodeObject*>(obj)->utf8 != nullptr;
  if (has_utf8) return extract_document(obj);
  return Document::from_str_units(PyRef::borrowed(obj), int(PyUnicode_KIND(obj)),
                                  PyUnicode_DATA(obj), size_t(PyUnicode_GET_LENGTH(obj)));
}

}  // namespace

PyRef import_awkward() {
  PyRef module = PyRef::owned(PyImport_ImportModule("awkward"));
  if (!module) PyErr_Clear();  // an optional package: its absence is no error
  return module;
}

BatchInput extract_document_list(PyObject* inputs, bool convert_on_pool) {
  std::vector<PyRef> items = sequence_items(inputs);
  std::vector<Document> documents;
  documents.reserve(items.size());
  for (const PyRef& item : items) {
    Document d = convert_on_pool ? batch_document(item.get()) : extract_document(item.get());
    if (!documents.empty() && d.is_str() != documents[0].is_str()) {
      raise(PyExc_TypeError, kMixedBatch);
    }
    documents.push_back(std::move(d));
  }
  return BatchInput::from_list(std::move(items), std::move(documents));
}

namespace {

// Whether `module` is still running its first import: its __spec__._initializing is true.
bool still_initializing(PyObject* module) {
  if (!PyModule_Check(module)) return false;
  PyObject* spec = PyDict_GetItemString(PyModule_GetDict(module), "__spec__");  // borrowed
  if (spec == nullptr || spec == Py_None) return false;
  PyRef initializing = PyRef::owned(PyObject_GetAttrString(spec, "_initializing"));
  if (!initializing) {
    PyErr_Clear();
    return false;
  }
  const int busy = PyObject_IsTrue(initializing.get());
  if (busy < 0) PyErr_Clear();
  return busy > 0;
}

// sys.modules["awkward"]: a new reference, or null (no error set) when absent or still being
// imported. sys.modules is read as it stands: asking the import system would wait until another
// thread's import of awkward ends, for ever in the child of a fork made during that import. An
// awkward.Array exists only once the import has ended, so a module still being imported is as
// good as absent.
PyRef awkward_in_sys_modules() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef module = PyDict_Check(modules)
                     ? PyRef::borrowed(PyDict_GetItemString(modules, "awkward"))
                     : PyRef::owned(PyMapping_GetItemString(modules, "awkward"));
  if (!module) {
    PyErr_Clear();
    return module;
  }
  if (still_initializing(module.get())) return PyRef();
  return module;
}

// Set once an import of awkward made alongside a batch has failed: later batches do not try again
// that way (their result shaping still tries, as it always does).
std::atomic<bool> awkward_import_failed{false};

}  // namespace

PyRef imported_awkward() {
  PyRef module = awkward_in_sys_modules();
  if (module.get() == Py_None) return PyRef();  // imports of it are blocked
  return module;
}

bool awkward_not_imported_yet() {
  return !awkward_import_failed.load(std::memory_order_relaxed) && !awkward_in_sys_modules();
}

bool import_awkward_for_result() {
  PyRef module = PyRef::owned(PyImport_ImportModule("awkward"));
  if (module) return true;
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;  // an interrupt, say: kept
  PyErr_Clear();  // an optional package: its absence is no error
  awkward_import_failed.store(true, std::memory_order_relaxed);
  return true;
}

std::optional<BatchInput> read_awkward_input(PyObject* obj) {
  // An awkward.Array exists only once awkward has been imported: no import here.
  PyRef awkward = imported_awkward();
  if (!awkward) return std::nullopt;
  PyRef array_class = PyRef::checked(PyObject_GetAttrString(awkward.get(), "Array"));
  const int is_array = PyObject_IsInstance(obj, array_class.get());
  if (is_array < 0) throw_python_error();
  if (!is_array) return std::nullopt;

  PyRef plain = call_awkward(awkward.get(), "without_parameters", obj);
  if (!plain) awkward_input_error();
  PyRef flattened = call_awkward(awkward.get(), "flatten", plain.get());
  if (!flattened) awkward_input_error();
  PyRef flat = PyRef::checked(call_awkward(awkward.get(), "to_numpy", flattened.get()).release());
  ensure_numpy();
  if (!is_vector_of(flat.get(), NPY_UINT8)) awkward_input_error();
  PyRef num = PyRef::checked(call_awkward(awkward.get(), "num", plain.get()).release());
  PyRef counts = PyRef::checked(call_awkward(awkward.get(), "to_numpy", num.get()).release());
  if (!is_vector_of(counts.get(), NPY_INT64)) awkward_input_error();

  const std::span<const uint8_t> bytes = array_span<uint8_t>(flat.get());
  const std::span<const int64_t> lengths = array_span<int64_t>(counts.get());
  // The counts must lay the documents out over exactly the flat buffer. They do not when the
  // array has missing entries: NumPy then gives a masked array whose hidden places hold a fill
  // value, and flatten has dropped those documents.
  uint64_t total = 0;
  for (const int64_t c : lengths) {
    if (c < 0 || uint64_t(c) > bytes.size() - total) awkward_input_error();
    total += uint64_t(c);
  }
  if (total != bytes.size()) awkward_input_error();
  return BatchInput::from_awkward(std::move(flat), bytes, std::move(counts), lengths);
}

BatchInput read_batch_input(PyObject* inputs, bool convert_on_pool) {
  if (std::optional<BatchInput> awkward = read_awkward_input(inputs)) return std::move(*awkward);
  return extract_document_list(inputs, convert_on_pool);
}

std::vector<DocumentView> awkward_document_views(std::span<const uint8_t> flat,
                                                 std::span<const int64_t> counts) {
  std::vector<DocumentView> views;
  views.reserve(counts.size());
  const uint8_t* base = flat.empty() ? &kNoBytes : flat.data();
  uint64_t offset = 0;
  for (const int64_t count : counts) {
    const uint64_t c = uint64_t(count);
    if (c > flat.size() - offset) {
      internal_failure("document counts of " + std::to_string(offset) + " + " + std::to_string(c) +
                       " bytes run past the flat buffer of " + std::to_string(flat.size()) +
                       " bytes");
    }
    views.push_back({base + offset, size_t(c)});
    offset += c;
  }
  return views;
}

std::vector<DocumentView> document_views(const std::vector<Document>& documents) {
  std::vector<DocumentView> views;
  views.reserve(documents.size());
  for (const Document& d : documents) views.push_back(d.view());
  return views;
}

// ---- Batch results --------------------------------------------------------------------------

PyRef build_batch_output(EncodedBatch batch) {
  const size_t rows = batch.row_lengths.size();
  PyRef ids = uint32_array_from(std::move(batch.ids));
  PyRef counts = int64_array_from(std::move(batch.row_lengths));
  if (PyRef awkward = import_awkward()) {
    PyRef unflatten = PyRef::checked(PyObject_GetAttrString(awkward.get(), "unflatten"));
    return PyRef::checked(
        PyObject_CallFunctionObjArgs(unflatten.get(), ids.get(), counts.get(), nullptr));
  }
  if (rows == 0) return PyRef::checked(PyList_New(0));
  PyRef numpy = PyRef::checked(PyImport_ImportModule("numpy"));
  PyRef cumsum = PyRef::checked(PyObject_GetAttrString(numpy.get(), "cumsum"));
  PyRef ends = PyRef::checked(PyObject_CallOneArg(cumsum.get(), counts.get()));
  // Every row's end but the last is a place to cut.
  PyRef start = PyRef::checked(PyLong_FromLong(0));
  PyRef stop = PyRef::checked(PyLong_FromLong(-1));
  PyRef step = PyRef::checked(PyLong_FromLong(1));
  PyRef all_but_last = PyRef::checked(PySlice_New(start.get(), stop.get(), step.get()));
  PyRef cuts = PyRef::checked(PyObject_GetItem(ends.get(), all_but_last.get()));
  PyRef split = PyRef::checked(PyObject_GetAttrString(numpy.get(), "split"));
  return PyRef::checked(PyObject_CallFunctionObjArgs(split.get(), ids.get(), cuts.get(), nullptr));
}

PyRef list_from_ids(std::span<const uint32_t> ids) {
  PyRef list = PyRef::checked(PyList_New(Py_ssize_t(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (id == nullptr) throw_python_error();
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), id);
  }
  return list;
}

// ---- UTF-8 ----------------------------------------------------------------------------------

Result<std::string_view> check_document_utf8(const uint8_t* data, size_t len) {
  const Utf8Stop stop = find_utf8_error(data, len);
  if (!stop.valid) return ErrorReport(invalid_utf8_document_message(stop.index, stop.error_len));
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace vornalith
