// File sources and encode_files: the classes FileSource (the base, not constructible),
// TextFileSource and JsonlFileSource, immutable holders of FileSourceSettings; the conversions of
// a `source` argument into settings; and the common frame of every encode_files body, which
// converts its arguments, loads and encodes with the interpreter lock released and shapes the
// result like encode_batch's.
#pragma once

#include "bindings/bridge.h"

#include <optional>
#include <utility>
#include <variant>

#include "batch/mod.h"
#include "bindings/documents.h"
#include "input/mod.h"

namespace vornalith {

ClassDef& file_source_class();
ClassDef& text_file_source_class();
ClassDef& jsonl_file_source_class();

// A copy of the settings of a FileSource (of any subclass); nothing for any other object.
std::optional<FileSourceSettings> extract_file_source(PyObject* obj);

// The `source` of encode_files: a file source's own settings; a single path (str or os.PathLike)
// or a list of paths, read as JSON Lines with field "text" when the (first) name ends in .jsonl
// (before a compression suffix), else as whole-file text. Anything else is the TypeError
// "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got <type>", where a
// list or tuple gives the type of its item that is not a path, followed by " at index <i>".
FileSourceSettings convert_file_source(PyObject* source);

// The body of encode_files for any tokenizer, whose shared borrow the caller holds: converts
// `parallel` and `source`, then runs encode(settings, parallel) -> variant<EncodedBatch,
// FileCallFailure> with the interpreter lock released (it must not touch Python). A load failure
// is raised as OSError, memory refused for a file as MemoryError, a document failure as
// ValueError, each with its message as the only argument; otherwise the rows are shaped like
// encode_batch's.
template <class Encode>
PyRef encode_files_result(PyObject* source_arg, PyObject* parallel_arg, Encode&& encode) {
  const bool parallel = optional_arg<bool>(parallel_arg, "parallel", true);
  const FileSourceSettings settings = convert_file_source(source_arg);
  std::optional<std::variant<EncodedBatch, FileCallFailure>> outcome;
  {
    ReleasedInterpreterLock released;
    outcome.emplace(encode(settings, parallel));
  }
  if (const auto* failure = std::get_if<FileCallFailure>(&*outcome)) {
    PyObject* type = failure->kind == FileCallFailure::Kind::Load     ? PyExc_OSError
                     : failure->kind == FileCallFailure::Kind::Memory ? PyExc_MemoryError
                                                                      : PyExc_ValueError;
    raise(type, failure->message);
  }
  return build_batch_output(std::get<EncodedBatch>(std::move(*outcome)));
}

}  // namespace vornalith
