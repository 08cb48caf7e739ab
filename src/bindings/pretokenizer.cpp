#include "bindings/pretokenizer.h"

#include <cstdint>

#include "pretokenize/fast/r50k.h"

namespace vornalith {

namespace {

struct PretokenizerIterPayload {
  PyRef text;         // the bytes object being split; never changes
  uint64_t position;  // start of the next pretoken; the text's length once exhausted
};

using PretokenizerIterObject = CountedObject<PretokenizerIterPayload>;

PyRef iter_iter(PyObject* self) {
  SharedBorrow borrow(object_cast<PretokenizerIterObject>(self));
  return PyRef::borrowed(self);
}

PyRef iter_next(PyObject* self) {
  PretokenizerIterObject& obj = object_cast<PretokenizerIterObject>(self);
  ExclusiveBorrow borrow(obj);
  PyObject* bytes = obj.payload.text.get();
  const auto* text = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
  const size_t len = size_t(PyBytes_GET_SIZE(bytes));
  const uint64_t p = obj.payload.position;
  if (p >= len) return PyRef();  // the end, now and on every later call
  // No block state is kept between calls: the grid starts afresh at the position, which yields
  // the same pretoken as a walk over the whole text would.
  FastPretokenIter it = make_pretoken_iter(p, r50k_block_path());
  PretokenSpan span;
  if (!next_pretoken_r50k(it, text, len, span) || span.start != p || span.end <= p ||
      span.end > len) {
    internal_failure("pretokenizer made no progress at byte " + std::to_string(p));
  }
  obj.payload.position = span.end;
  return PyRef::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(text + p), Py_ssize_t(span.end - p)));
}

PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(unary_wrapper<iter_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_wrapper<iter_next>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<PretokenizerIterObject>)},
    {0, nullptr},
};

ClassDef g_iter_class{{"builtins.PretokenizerIter", int(sizeof(PretokenizerIterObject)), 0,
                       Py_TPFLAGS_DEFAULT | kNoConstructorFlag, kIterSlots}};

constexpr Parameters<1> kPretokenizerParams{"pretokenizer", {"text"}, 1, 1};
PyRef pretokenizer_body(PyObject*, const Args<1>& args) {
  const BytesArg text = convert_arg<BytesArg>(args[0], "text");
  PyTypeObject* type = require_class_type_object(g_iter_class);
  return new_counted_object(type, PretokenizerIterPayload{PyRef::borrowed(text.object), 0});
}

PyMethodDef g_pretokenizer_function = {
    "pretokenizer",
    as_cfunction(method_wrapper<kPretokenizerParams, pretokenizer_body>),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "pretokenizer(text)\n--\n\n",
};

}  // namespace

ClassDef& pretokenizer_iter_class() {
  return g_iter_class;
}
PyMethodDef& pretokenizer_function() {
  return g_pretokenizer_function;
}

}  // namespace vornalith
