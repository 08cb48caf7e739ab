/*
 * Implements pretokenized_counts: counts how often each pretoken occurs in a bytes text split into
 * documents by a separator, which defaults to kDefaultDocumentSeparator. The result is a list of
 * (bytes pretoken, int count) tuples, built while the interpreter lock is held.
 */
#include "bindings/pretoken_counts.h"

#include <string_view>

#include "batch/count.h"

namespace vornalith {

namespace {

// The view points into the bytes object's own buffer and stays valid only while that object lives.
std::string_view bytes_view(PyObject* bytes) {
  return {PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes))};
}

constexpr Parameters<2> kCountsParams{"pretokenized_counts", {"text", "separator"}, 1, 2};
PyRef pretokenized_counts_body(PyObject*, const Args<2>& args) {
  const BytesArg text = convert_arg<BytesArg>(args[0], "text");
  std::string_view separator = kDefaultDocumentSeparator;
  if (args[1] != nullptr && args[1] != Py_None) {
    separator = bytes_view(convert_arg<BytesArg>(args[1], "separator").object);
  }
  // The interpreter lock stays held: the keys view `text`, which the call keeps alive, and the
  // pool's threads touch no Python object.
  PretokenCounts counts = count_pretokens_parallel(bytes_view(text.object), separator);
  // The list is sized up front to the number of distinct keys, and for_each fills each slot
  // exactly once, in its own order.
  PyRef list = PyRef::checked(PyList_New(Py_ssize_t(counts.size())));
  Py_ssize_t i = 0;
  counts.for_each([&](std::string_view key, uint64_t count) {
    PyRef pretoken = PyRef::checked(PyBytes_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
    PyRef number = PyRef::checked(PyLong_FromUnsignedLongLong(count));
    // PyList_SET_ITEM steals this reference, so the pair is kept as a raw pointer rather than
    // wrapped in a PyRef.
    PyObject* pair = PyTuple_Pack(2, pretoken.get(), number.get());
    if (pair == nullptr) throw_python_error();
    PyList_SET_ITEM(list.get(), i++, pair);
  });
  return list;
}

PyMethodDef g_pretokenized_counts_function = {
    "pretokenized_counts",
    as_cfunction(method_wrapper<kCountsParams, pretokenized_counts_body>),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "pretokenized_counts(text, separator=None)\n--\n\n",
};

}  // namespace

PyMethodDef& pretokenized_counts_function() {
  return g_pretokenized_counts_function;
}

}  // namespace vornalith
