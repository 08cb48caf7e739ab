// Documents and batches: the text arguments of the encoding entry points as plain byte spans, and
// the Python results of batch encoding.
//
// extract_document turns one str, bytes or bytearray into a Document, which keeps the bytes alive
// (the str's cached UTF-8 form, the bytes object itself, or a private copy of a bytearray) and
// offers them as a DocumentView that native code reads without touching Python.
// check_document_utf8 validates the bytes of a document that did not come from a str.
//
// A batch method's `inputs` becomes a BatchInput: an awkward array of strings or bytestrings, whose
// flat buffer and counts are used in place with no Python object per document, or a sequence of
// str or of bytes-like objects. encode_batch_input hands its views to a batch core with the
// interpreter lock released; build_batch_output shapes the EncodedBatch (the list shapes are in
// bindings/wrap.h).
#pragma once

#include "bindings/bridge.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/mod.h"
#include "util/pool.h"
#include "util/error.h"

namespace vornalith {

class Document {
 public:
  // The str form: the UTF-8 form the interpreter caches inside the str, valid for its lifetime.
  static Document from_str(PyRef str, const char* utf8, size_t len);
  // The bytes form over a bytes object's own buffer.
  static Document from_bytes(PyRef bytes);
  // The bytes form over a private copy (bytearrays, which may change after conversion).
  static Document from_copy(std::shared_ptr<const std::string> copy);
  // A str whose UTF-8 form does not exist yet: its code units as the interpreter stores them
  // (width 1, 2 or 4), turned into UTF-8 by convert() later, without the interpreter lock.
  static Document from_str_units(PyRef str, int width, const void* units, size_t count);

  // For a str from from_str_units: makes its UTF-8 form, in a buffer of its own. False at a lone
  // surrogate (the str's own conversion then raises the error). Touches no Python object.
  bool needs_conversion() const { return units_ != nullptr && data_ == nullptr; }
  bool convert();
  PyObject* object() const { return object_.get(); }

  DocumentView view() const { return {data_, len_}; }
  // str form, or bytes form (bytes and bytearray documents share it).
  bool is_str() const { return is_str_; }

 private:
  Document() = default;

  PyRef object_;                             // the str or bytes object viewed
  std::shared_ptr<const std::string> copy_;  // or the private copy (or UTF-8 form)
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  bool is_str_ = false;
  const void* units_ = nullptr;  // code units of a str still to convert
  size_t unit_count_ = 0;
  int unit_width_ = 0;
};

// A str (with a UTF-8 form), bytes or bytearray, subclasses included. Anything else is the
// TypeError "expected str or bytes, got <type>", with "; to encode files, use encode_files" added
// when the object is a str path.
Document extract_document(PyObject* obj);

// ---- Batches --------------------------------------------------------------------------------

// The converted `inputs` of a batch method. It keeps every object its views point into referenced
// (and awkward buffers held read-only) until it is dropped, with the interpreter lock held, after
// the batch core has returned.
class BatchInput {
 public:
  // The awkward form: `flat` holds every document's bytes back to back, `counts` each document's
  // byte count; both are the buffers of the NumPy arrays kept referenced here.
  static BatchInput from_awkward(PyRef flat_array, std::span<const uint8_t> flat,
                                 PyRef counts_array, std::span<const int64_t> counts);
  // The list form: the sequence's items and one Document per item, all of one form.
  static BatchInput from_list(std::vector<PyRef> items, std::vector<Document> documents);

  // A list without items: the batch bodies skip the encoder (an awkward array without documents
  // still reaches it).
  bool is_empty_list() const { return !awkward_ && documents_.empty(); }
  // True exactly for a list of str, whose documents are known to be UTF-8.
  bool documents_are_str() const {
    return !awkward_ && !documents_.empty() && documents_[0].is_str();
  }

  // Whether some str document has no UTF-8 form yet (only then is there anything to convert).
  bool needs_conversion() const {
    return std::any_of(documents_.begin(), documents_.end(),
                       [](const Document& d) { return d.needs_conversion(); });
  }

  // Turns the str documents that have no UTF-8 form yet into UTF-8, spread over the thread pool.
  // Runs with the lock released. Returns the first document that holds a lone surrogate, or null.
  PyObject* convert_documents();

  // One view per document, in order. Reads only native memory: runs with the lock released.
  std::vector<DocumentView> views() const;

 private:
  BatchInput() = default;

  bool awkward_ = false;
  PyRef flat_array_, counts_array_;
  std::span<const uint8_t> flat_;
  std::span<const int64_t> counts_;
  std::vector<PyRef> items_;
  std::vector<Document> documents_;
};

// Raises the error the interpreter gives for the UTF-8 form of `str` (a lone surrogate).
[[noreturn]] void raise_utf8_conversion_error(PyObject* str);

// The awkward module, or null (its import error discarded) when it cannot be imported. Imported on
// every call: the interpreter's module cache makes that cheap, and nothing is cached here.
PyRef import_awkward();
// The awkward module when an import of it has ended already, else null; never imports, and never
// waits for another thread's import.
PyRef imported_awkward();
// True when awkward is not in sys.modules (or is still being imported; not blocked there either)
// and no import of it alongside a batch has failed yet.
bool awkward_not_imported_yet();
// Imports awkward for a batch result about to be shaped. Its absence is no error (it is
// remembered); any other failure (an interrupt while the import ran) is left set and false
// returned.
bool import_awkward_for_result();

// `inputs` as a list of documents: any sequence but a str, iterated in order, whose items are all
// str or all bytes-like. The errors are TypeErrors without an argument note.
// With `convert_on_pool`, str documents without a UTF-8 form are converted later, on the pool
// (BatchInput::convert_documents); else here, by the interpreter.
BatchInput extract_document_list(PyObject* inputs, bool convert_on_pool);

// `obj` in the awkward form when it is an awkward.Array of strings or bytestrings (or of lists of
// uint8); nothing when awkward is not importable or `obj` is no awkward.Array.
std::optional<BatchInput> read_awkward_input(PyObject* obj);

// The awkward form when `inputs` is an awkward array, else the list form.
BatchInput read_batch_input(PyObject* inputs, bool convert_on_pool = false);

// Views of consecutive documents of `flat` with the given byte counts. Counts that run past the
// buffer are an internal failure.
std::vector<DocumentView> awkward_document_views(std::span<const uint8_t> flat,
                                                 std::span<const int64_t> counts);

// One view per document, in order.
std::vector<DocumentView> document_views(const std::vector<Document>& documents);

// Runs `core` on a helper thread while the calling thread, holding the interpreter lock, imports
// awkward; returns once both are done, with the lock held. The first batch of a process would
// otherwise import awkward (for its result) while the pool waits: a few hundred milliseconds.
// Whatever `core` throws is thrown here.
//
// The helper writes into this frame and the caller's. Should the exiting interpreter end the
// calling thread while the import runs Python code, the thread is parked rather than unwound, so
// those frames outlive the helper; on any other way out the helper is joined first.
template <class Core>
void run_core_while_importing_awkward(Core&& core) {
  std::exception_ptr failure;
  std::jthread helper;
  try {
    helper = std::jthread([&] {
      try {
        const process_end::Working working;
        core();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {  // no thread to be had: one after the other, then
    {
      ReleasedInterpreterLock released;
      core();
    }
    return;
  }
  bool imported = false;
  try {
    imported = import_awkward_for_result();
  } catch (const ThreadEnding&) {
    process_end::park();
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!imported) PyErr_Fetch(&type, &value, &traceback);  // kept aside while the lock is released
  {
    ReleasedInterpreterLock released;
    const process_end::Waiting waiting;  // the helper may be parked at the process's end
    helper.join();
  }
  if (!imported) {
    PyErr_Restore(type, value, traceback);
    throw_python_error();
  }
  if (failure) std::rethrow_exception(failure);
}

// Converts `inputs`, then runs `core(views, documents_are_str)` with the interpreter lock released
// and returns its batch with the lock held again. `core` returns a Result<EncodedBatch> whose error
// message becomes a ValueError; it may throw InternalFailure, which unwinds with the lock retaken.
// A list without items gives an empty batch without releasing the lock or calling `core`. A
// `parallel` batch on a pool of several threads converts its str documents on the pool. With
// `result_needs_awkward`, awkward is imported meanwhile when no call has imported it yet.
template <class Core>
EncodedBatch encode_batch_input(PyObject* inputs, Core&& core, bool parallel,
                               bool result_needs_awkward = false) {
  BatchInput input = read_batch_input(inputs, parallel && pool::thread_count() > 1);
  if (input.is_empty_list()) return EncodedBatch{};
  if (input.needs_conversion()) {
    PyObject* unconvertible = nullptr;
    {
      ReleasedInterpreterLock released;
      unconvertible = input.convert_documents();
    }
    if (unconvertible != nullptr) raise_utf8_conversion_error(unconvertible);
  }
  const std::vector<DocumentView> views = input.views();
  std::optional<Result<EncodedBatch>> encoded;
  auto run = [&] { encoded.emplace(core(views, input.documents_are_str())); };
  if (result_needs_awkward && awkward_not_imported_yet()) {
    run_core_while_importing_awkward(run);
  } else {
    ReleasedInterpreterLock released;
    run();
  }
  if (!encoded->ok()) raise(PyExc_ValueError, encoded->error().message());
  return std::move(*encoded).value();
}

// The encode_batch result: awkward.unflatten(ids, counts) when awkward is importable, else a list
// of uint32 arrays (views of one buffer) split at the cumulative counts, or [] without rows. The
// ids and counts become NumPy arrays without a copy.
PyRef build_batch_output(EncodedBatch batch);

// The ids as a new list of int.
PyRef list_from_ids(std::span<const uint32_t> ids);

// ---- UTF-8 ----------------------------------------------------------------------------------

// The bytes as text when they are valid UTF-8; otherwise an error report whose message is the
// ValueError text "invalid UTF-8 in document: ..." naming the first ill-formed sequence. Touches
// no Python object.
Result<std::string_view> check_document_utf8(const uint8_t* data, size_t len);

}  // namespace vornalith
