#include "bindings/train.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/count.h"
#include "batch/count_files.h"
#include "bindings/file_source.h"
#include "bindings/padding.h"
#include "input/mod.h"
#include "bpe_train/train.h"
#include "load_tokenizer/json_reader.h"
#include "util/console.h"
#include "util/pool.h"

namespace vornalith {

namespace {

// Token ids are 32-bit.
constexpr uint64_t kVocabSizeLimit = uint64_t(1) << 32;

struct TrainArgs {
  PyObject* in_data;  // borrowed from the call; examined by the body
  uint64_t vocab_size;
  std::vector<std::string> special_tokens;
  std::string_view tie_breaking;
  std::optional<std::string_view> separator;
};

TrainArgs extract_train_bpe_args(const Args<5>& args) {
  TrainArgs out;
  out.in_data = args[0];
  out.vocab_size = convert_arg<OptionCount>(args[1], "vocab_size").value;
  try {
    out.special_tokens =
        convert_sequence(args[2], "a str is not a list of special tokens", [](PyObject* item) {
          return std::string(Converter<TextArg>::convert(item).utf8);
        });
  } catch (const PythonError&) {
    add_argument_note("special_tokens");
    throw;
  }
  out.tie_breaking =
      args[3] != nullptr ? convert_arg<TextArg>(args[3], "tie_breaking").utf8 : "huggingface";
  if (args[4] != nullptr && args[4] != Py_None) {
    PyObject* bytes = convert_arg<BytesArg>(args[4], "separator").object;
    out.separator = std::string_view(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
  }
  return out;
}

TieBreaking tie_breaking_rule(std::string_view text) {
  if (text == "assembled_bytes") return TieBreaking::AssembledBytes;
  if (text == "raw_token_ids") return TieBreaking::RawTokenIds;
  if (text == "huggingface") return TieBreaking::HuggingFace;
  raise(PyExc_ValueError,
        "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " +
            quoted_text(text));
}

// Whether the final path component has the extension "parquet": the part after its last dot,
// where a name without a dot, a name whose only dot leads it, and ".." have none.
bool has_parquet_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "parquet";
}

PyRef train_result_to_python(const TrainResult& result) {
  PyRef vocab = PyRef::checked(PyDict_New());
  for (size_t id = 0; id < result.vocab.size(); ++id) {
    const std::string& bytes = result.vocab[id];
    PyRef key = PyRef::checked(PyLong_FromSize_t(id));
    PyRef value = PyRef::checked(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())));
    if (PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) throw_python_error();
  }
  PyRef merges = PyRef::checked(PyList_New(Py_ssize_t(result.merges.size())));
  for (size_t i = 0; i < result.merges.size(); ++i) {
    const auto& [left, right] = result.merges[i];
    PyRef l = PyRef::checked(PyBytes_FromStringAndSize(left.data(), Py_ssize_t(left.size())));
    PyRef r = PyRef::checked(PyBytes_FromStringAndSize(right.data(), Py_ssize_t(right.size())));
    PyObject* pair = PyTuple_Pack(2, l.get(), r.get());
    if (pair == nullptr) throw_python_error();
    PyList_SET_ITEM(merges.get(), Py_ssize_t(i), pair);
  }
  return PyRef::checked(PyTuple_Pack(2, vocab.get(), merges.get()));
}

// The source's own documents (its separator or JSON field; the separator argument plays no part),
// counted file by file into keys that own their bytes.
PyRef train_on_file_source(const FileSourceSettings& settings, const TrainArgs& args,
                           TieBreaking rule) {
  print_line(StdStream::Err, "FileSource: processing " + std::to_string(settings.paths.size()) +
                                 " files across " + std::to_string(pool::thread_count()) +
                                 " threads");
  Result<OwnedPretokenCounts> counts = count_file_sources_parallel(settings.paths, settings.kind);
  if (!counts) {
    raise(input_failure_type(counts.error()),
          "FileSource processing failed: " + counts.error().message());
  }
  return train_result_to_python(train_from_counts(std::move(counts).value(), args.vocab_size,
                                                  args.special_tokens, rule));
}

// The file at `path`, decompressed as its name says (.gz, .zst, .zstd; anything else is read as
// it is), cut at `separator` and counted as a file source's file is, with the two lines of a
// buffer's count. A file that cannot be opened fails with OSError "Failed to open file {path}:
// {text}"; one that cannot be read to its end with "Failed to read file {path}: {text}", OSError
// or, for memory refused, MemoryError.
PyRef train_on_path(const std::string& path, std::string_view separator, const TrainArgs& args,
                    TieBreaking rule) {
  Result<std::unique_ptr<DecompressingReader>> reader = open_source_reader(path);
  if (!reader) {
    raise(PyExc_OSError,
          "Failed to open file " + quoted_text(path) + ": " + reader.error().message());
  }
  const CountLines lines;
  Result<OwnedPretokenCounts> counts =
      count_file_documents(*reader.value(), SourceKind{SourceKind::Text{std::string(separator)}},
                           classify_source_path(path).compression);
  if (!counts) {
    raise(input_failure_type(counts.error()),
          "Failed to read file " + quoted_text(path) + ": " + counts.error().message());
  }
  lines.finish();
  reader.value().reset();  // the file is closed before the merges
  return train_result_to_python(train_from_counts(std::move(counts).value(), args.vocab_size,
                                                  args.special_tokens, rule));
}

// A path argument as the file-system encoding gives it, or nothing when in_data is no path.
std::optional<std::string> path_of(PyObject* obj) {
  try {
    return Converter<PathArg>::convert(obj).native;
  } catch (const PythonError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

PyRef train_bpe_body(const TrainArgs& args) {
  if (args.vocab_size >= kVocabSizeLimit) internal_failure("vocab_size must be less than 2^32");
  const TieBreaking rule = tie_breaking_rule(args.tie_breaking);
  const std::string_view separator = args.separator.value_or(kDefaultDocumentSeparator);
  auto train_on = [&](std::string_view text) {
    // The keys of the counts view `text`; the words copy what they need before the merges.
    const PretokenCounts counts = count_pretokens_parallel(text, separator);
    return train_result_to_python(
        train_from_counts(counts, args.vocab_size, args.special_tokens, rule));
  };

  if (const std::optional<FileSourceSettings> settings = extract_file_source(args.in_data)) {
    return train_on_file_source(*settings, args, rule);
  }
  if (PyBytes_Check(args.in_data)) {
    // Read in place: the caller holds the object, and the interpreter lock stays held.
    return train_on(std::string_view(PyBytes_AS_STRING(args.in_data),
                                     size_t(PyBytes_GET_SIZE(args.in_data))));
  }
  const std::optional<std::string> path = path_of(args.in_data);
  if (!path) raise(PyExc_TypeError, "in_data must be bytes, a path, or a FileSource");
  if (has_parquet_extension(*path)) {
    raise(PyExc_RuntimeError,
          "The 'parquet' feature is not enabled in this build, cannot read parquet files");
  }
  return train_on_path(*path, separator, args, rule);
}

constexpr Parameters<5> kTrainParams{
    "train_bpe", {"in_data", "vocab_size", "special_tokens", "tie_breaking", "separator"}, 3, 5};
PyRef train_bpe(PyObject*, const Args<5>& args) {
  return train_bpe_body(extract_train_bpe_args(args));
}

PyMethodDef g_train_bpe_function = {
    "train_bpe",
    as_cfunction(method_wrapper<kTrainParams, train_bpe>),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", "
    "separator=None)\n--\n\n",
};

}  // namespace

PyMethodDef& train_bpe_function() {
  return g_train_bpe_function;
}

}  // namespace vornalith
