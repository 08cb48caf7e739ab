/*
 * Implements the binding layer's shared helpers: raising Python exceptions by setting one and
 * throwing PythonError, the lazily built InternalFailure class, matching positional and keyword
 * arguments into a parameter-ordered array with interpreter-style TypeErrors, and the converters
 * for bytes, str, paths, flags and token ids. It also holds the borrow flags' acquire steps, the
 * one-time construction of class type objects, NumPy import and arrays that take over native
 * buffers through a capsule base. Defining this macro before including bridge.h makes this
 * translation unit the home of the shared NumPy API table that every other unit reaches through
 * NO_IMPORT_ARRAY.
 */
#define VORNALITH_NUMPY_API_HOME
#include "bindings/bridge.h"

#include "util/kept_ids.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vornalith {

// ---- Errors ---------------------------------------------------------------------------------

void raise(PyObject* type, const std::string& message) {
  // Messages may quote bytes that are not UTF-8 (paths, for one): those show as \xNN.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "backslashreplace");
  // When decoding fails, the decoder's own exception is left set and the throw below still
  // follows, so the call fails with that error instead of `message`.
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw PythonError{};
}

std::string type_name(PyObject* obj) {
  PyRef name =
      PyRef::owned(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  // A missing or non-str `__name__` is not an error for the caller: the exception is cleared and
  // the type's C-level tp_name is used.
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

PyObject* input_failure_type(const ErrorReport& report) {
  return report.kind() == ErrorReport::Kind::MemoryRefused ? PyExc_MemoryError : PyExc_OSError;
}

// Unlike type_name, a failure here propagates as a Python error rather than falling back.
std::string type_text(PyObject* obj) {
  PyRef text = PyRef::checked(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) throw_python_error();
  return utf8;
}

void raise_downcast_error(PyObject* obj, const char* expected) {
  if (obj == Py_None)
    raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
  raise(PyExc_TypeError,
        "'" + type_name(obj) + "' object is not an instance of '" + expected + "'");
}

namespace {

// Set once and never released, so every module object of the process raises the same class.
PyObject* g_internal_failure = nullptr;

constexpr const char* kInternalFailureDoc =
    "A broken internal invariant of vornalith. Only the call that met it fails; the objects it "
    "used stay usable.";

}  // namespace

PyObject* internal_failure_type() {
  if (g_internal_failure != nullptr) return g_internal_failure;
  // BaseException as base keeps `except Exception` from catching it; the dotted name sets its
  // `__module__` to vornalith_core.
  PyObject* created = PyErr_NewExceptionWithDoc("vornalith_core.InternalFailure",
                                                kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (created == nullptr) return nullptr;
  // Building the class may run Python code (a collection) that lets another thread build it
  // first: the first one stored is the one every caller sees.
  if (g_internal_failure == nullptr) {
    g_internal_failure = created;
  } else {
    Py_DECREF(created);
  }
  return g_internal_failure;
}

// On any failure below, the exception from that failure stays set, so a guard returning null still
// leaves an exception for the interpreter.
void set_internal_failure(const char* text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the creation error stays set
  PyRef message =
      PyRef::owned(PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "backslashreplace"));
  if (!message) return;
  PyErr_SetObject(type, message.get());
}

// ---- Argument matching ----------------------------------------------------------------------

namespace {

// plural(1, "argument") gives "1 argument", plural(3, "argument") gives "3 arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Gives "?" instead of raising, so an error message can always be built even from an unencodable
// name.
std::string utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &len);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, size_t(len));
}

}  // namespace

// `out` must hold `count` null slots on entry (the wrappers value-initialise Args): positional
// arguments fill the first slots, then each keyword fills the slot of its name, so a keyword
// naming a slot already filled by position is the "multiple values" error.
void match_arguments(const char* callable, const char* const* names, size_t count, size_t required,
                     size_t positional, PyObject* const* args, size_t nargs,
                     PyObject* const* kw_names, PyObject* const* kw_values, size_t nkw,
                     PyObject** out) {
  const std::string who = std::string(callable) + "()";
  if (count == 0 && nargs + nkw > 0) raise(PyExc_TypeError, who + " takes no arguments");
  if (nargs > positional) {
    if (positional == 0) raise(PyExc_TypeError, who + " takes no positional arguments");
    // With required 1 and positional 3, four arguments give "takes from 1 to 3 positional
    // arguments but 4 were given"; with required 2 and positional 2, three give "takes 2
    // positional arguments but 3 were given".
    const size_t least = std::min(required, positional);
    const std::string takes = least == positional ? plural(positional, "positional argument")
                                                  : "from " + std::to_string(least) + " to " +
                                                        plural(positional, "positional argument");
    raise(PyExc_TypeError, who + " takes " + takes + " but " + std::to_string(nargs) +
                               (nargs == 1 ? " was" : " were") + " given");
  }
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (size_t k = 0; k < nkw; ++k) {
    // A linear scan over the parameter names; any parameter, positional ones included, may be
    // named by keyword.
    size_t j = 0;
    while (j < count && PyUnicode_CompareWithASCIIString(kw_names[k], names[j]) != 0) ++j;
    if (j == count) {
      raise(PyExc_TypeError,
            who + " got an unexpected keyword argument '" + utf8_of(kw_names[k]) + "'");
    }
    if (out[j] != nullptr) {
      raise(PyExc_TypeError, who + " got multiple values for argument '" + names[j] + "'");
    }
    out[j] = kw_values[k];
  }
  std::vector<const char*> missing_positional, missing_keyword;
  // Only the first `required` slots are checked; missing positional ones are reported before
  // missing keyword-only ones, so one call raises for at most one group.
  for (size_t j = 0; j < required; ++j) {
    if (out[j] == nullptr)
      (j < positional ? missing_positional : missing_keyword).push_back(names[j]);
  }
  if (!missing_positional.empty()) {
    raise(PyExc_TypeError, who + " missing " +
                               plural(missing_positional.size(), "required positional argument") +
                               ": " + quoted_list(missing_positional));
  }
  if (!missing_keyword.empty()) {
    raise(PyExc_TypeError, who + " missing " +
                               plural(missing_keyword.size(), "required keyword-only argument") +
                               ": " + quoted_list(missing_keyword));
  }
}

void match_tuple_arguments(const char* callable, const char* const* names, size_t count,
                           size_t required, size_t positional, PyObject* args, PyObject* kwargs,
                           PyObject** out) {
  // The dict's keys and values are copied into parallel arrays as borrowed references, in the
  // dict's iteration order, so one matcher serves both calling conventions.
  std::vector<PyObject*> kw_names, kw_values;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      kw_names.push_back(key);
      kw_values.push_back(value);
    }
  }
  const size_t nargs = args ? size_t(PyTuple_GET_SIZE(args)) : 0;
  // `args` may be null or empty, in which case no items pointer is formed.
  PyObject* const* items = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  match_arguments(callable, names, count, required, positional, items, nargs, kw_names.data(),
                  kw_values.data(), kw_names.size(), out);
}

// ---- Conversion -----------------------------------------------------------------------------

void add_argument_note(const char* name) {
  const std::string note = std::string("while processing '") + name + "'";
#if PY_VERSION_HEX >= 0x030C0000
  // The raised exception is taken out, given its note and put back, so the original type, message
  // and traceback survive.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  PyRef result = PyRef::owned(PyObject_CallMethod(exc, "add_note", "s", note.c_str()));
  if (!result) PyErr_Clear();  // the argument's own error matters more than its note
  PyErr_SetRaisedException(exc);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Normalising turns a lazily set value into an exception instance that can carry a note; the
  // fetched traceback is attached to it as well.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
#if PY_VERSION_HEX >= 0x030B0000
    PyRef result = PyRef::owned(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();
#else
    // Before add_note existed: the same list under the same attribute name.
    PyRef notes = PyRef::owned(PyObject_GetAttrString(value, "__notes__"));
    // A missing `__notes__` is created as an empty list; one that exists but is not a list is left
    // alone and the note is skipped.
    if (!notes) {
      PyErr_Clear();
      notes = PyRef::owned(PyList_New(0));
      if (notes && PyObject_SetAttrString(value, "__notes__", notes.get()) < 0) notes = PyRef();
    }
    PyRef text = PyRef::owned(PyUnicode_FromString(note.c_str()));
    if (!notes || !text || !PyList_Check(notes.get()) ||
        PyList_Append(notes.get(), text.get()) < 0) {
      PyErr_Clear();
    }
#endif
  }
  // Restores the fetched triple, giving back the references taken by the fetch.
  PyErr_Restore(type, value, traceback);
#endif
}

BytesArg Converter<BytesArg>::convert(PyObject* obj) {
  // A subclass of bytes passes this check.
  if (!PyBytes_Check(obj)) raise_downcast_error(obj, "bytes");
  return {obj};
}

TextArg Converter<TextArg>::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_downcast_error(obj, "str");
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) throw_python_error();
  // The view points into the UTF-8 buffer cached inside the str, so it must not outlive the
  // argument object.
  return {std::string_view(utf8, size_t(len))};
}

PathArg Converter<PathArg>::convert(PyObject* obj) {
  PyRef path;
  if (PyUnicode_Check(obj)) {
    path = PyRef::borrowed(obj);
  } else {
    // Only str paths are taken: the interpreter's own refusal would offer bytes as well.
    const int path_like =
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__");
    if (!path_like) {
      raise(PyExc_TypeError, "expected str or os.PathLike object, not " + type_name(obj));
    }
    path = PyRef::checked(PyOS_FSPath(obj));
    if (!PyUnicode_Check(path.get())) {
      raise(PyExc_TypeError, "expected " + type_name(obj) + ".__fspath__() to return str, not " +
                                 type_name(path.get()));
    }
  }
  // Encoding uses the interpreter's file-system encoding and error handler, so the native string
  // is what the operating system would be given.
  PyRef encoded = PyRef::checked(PyUnicode_EncodeFSDefault(path.get()));
  return {std::string(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())))};
}

bool Converter<bool>::convert(PyObject* obj) {
  // Only the exact True and False objects count; an int such as 1 falls through and is refused.
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy is imported only when a non-bool flag arrives.
  ensure_numpy();
  if (PyArray_IsScalar(obj, Bool)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_python_error();
    return truth != 0;
  }
  // raise_downcast_error never returns, so no value follows.
  raise_downcast_error(obj, "bool");
}

size_t sequence_capacity_hint(PyObject* obj) {
  if (PyList_Check(obj)) return size_t(PyList_GET_SIZE(obj));
  if (PyTuple_Check(obj)) return size_t(PyTuple_GET_SIZE(obj));
  const Py_ssize_t claimed = PySequence_Size(obj);
  if (claimed < 0) {
    PyErr_Clear();
    return 0;
  }
  // A sequence claiming 10 items reserves 10; one claiming 2**62 reserves 4096.
  return std::min(size_t(claimed), kTrustedLengthHint);
}

std::string token_id_overflow_message(const std::string& value) {
  return "token id " + value + " does not fit in uint32";
}

uint32_t to_token_id(PyObject* obj) {
  // Objects with `__index__`, NumPy integers among them, are accepted; floats and str are the
  // TypeError.
  PyRef index = PyRef::checked(PyNumber_Index(obj));  // TypeError for non-integers
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A -1 without an exception is a real -1 and falls to the range check below.
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  // -1 gives "token id -1 does not fit in uint32", 2**32 gives "token id 4294967296 does not fit
  // in uint32"; values beyond long long set `overflow` and are reported by their full decimal
  // text.
  if (overflow != 0 || v < 0 || v > 0xFFFFFFFFll) {
    PyRef text = PyRef::checked(PyObject_Str(index.get()));
    raise(PyExc_OverflowError, token_id_overflow_message(utf8_of(text.get())));
  }
  return uint32_t(v);
}

std::vector<uint32_t> to_token_id_list(PyObject* obj) {
  return convert_sequence(obj, "a str is not a sequence of token ids", to_token_id);
}

// ---- The interpreter lock --------------------------------------------------------------------

void drop_reference(PyObject* o) noexcept {
  try {
    Py_DECREF(o);
  } catch (const ThreadEnding&) {
    process_end::park();
  }
}

void retake_interpreter_lock(PyThreadState* thread) noexcept {
  try {
    PyEval_RestoreThread(thread);
  } catch (const ThreadEnding&) {
    process_end::park();
  }
}

// ---- Borrow flags ---------------------------------------------------------------------------

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
  // A failed compare_exchange_weak reloads `seen`, so each retry rechecks for an exclusive holder;
  // state 2 becomes 3, and the acquire pairs with the release in the destructors.
  int64_t seen = flag.state.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    if (flag.state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return;
    }
  }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  // Succeeds only from 0, so any shared user (state above 0) or exclusive user (-1) makes this
  // fail at once.
  int64_t expected = 0;
  if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    raise(PyExc_RuntimeError, "Already borrowed");
  }
}

// ---- Classes --------------------------------------------------------------------------------

PyTypeObject* class_type_object(ClassDef& def) {
  if (def.type != nullptr) return reinterpret_cast<PyTypeObject*>(def.type);
  PyRef base;
  // The base class is built first, recursively, so a derived spec always has its base type object.
  if (def.base != nullptr)
    base = PyRef::borrowed(reinterpret_cast<PyObject*>(class_type_object(*def.base)));
  PyRef type = PyRef::checked(base ? PyType_FromSpecWithBases(&def.spec, base.get())
                                   : PyType_FromSpec(&def.spec));
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  // Older interpreters give every heap type object's constructor; a class without its own
  // refuses instantiation by having none.
  bool has_new = false;
  // Scans the spec's slot list up to its zero sentinel.
  for (PyType_Slot* s = def.spec.slots; s->slot != 0; ++s) has_new |= s->slot == Py_tp_new;
  if (!has_new) reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  // If building ran Python code that stored a type meanwhile, the one just built is dropped with
  // `type` and the stored one is returned, so every caller sees one type object.
  if (def.type == nullptr) def.type = type.release();  // kept for the life of the process
  return reinterpret_cast<PyTypeObject*>(def.type);
}

PyTypeObject* require_class_type_object(ClassDef& def) {
  try {
    return class_type_object(def);
  } catch (const PythonError&) {
    // The creation error is printed and cleared before the internal failure names the class by its
    // spec name.
    PyErr_WriteUnraisable(nullptr);
    internal_failure(std::string("cannot create the type object of class ") + def.spec.name);
  }
}

PyRef make_module_function(PyMethodDef& def, PyObject* module) {
  PyRef name = PyRef::checked(PyModule_GetNameObject(module));
  // The module is passed both as the function's self and, through its name, as `__module__`.
  return PyRef::checked(PyCFunction_NewEx(&def, module, name.get()));
}

// ---- NumPy ----------------------------------------------------------------------------------

namespace {

// The text of the current exception, which is cleared.
std::string take_exception_text() {
  // Stays "unknown error" when no exception is set or its str() fails.
  std::string text = "unknown error";
#if PY_VERSION_HEX >= 0x030C0000
  PyRef value = PyRef::owned(PyErr_GetRaisedException());
#else
  PyObject *type, *raw_value, *traceback;
  PyErr_Fetch(&type, &raw_value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef value = PyRef::owned(raw_value);
#endif
  if (value) {
    PyRef str = PyRef::owned(PyObject_Str(value.get()));
    if (str) text = utf8_of(str.get());
  }
  // Clears any error that PyObject_Str itself raised.
  PyErr_Clear();
  return text;
}

}  // namespace

void ensure_numpy() {
  // The table stays null until an import succeeds, so a failed import is retried on the next call.
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) {
    PyArray_API = nullptr;  // a version check may fail after the table was taken
    internal_failure("NumPy cannot be used: " + take_exception_text());
  }
}

bool dtype_equivalent(PyArray_Descr* descr, int typenum) {
  PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
  const bool same = PyArray_EquivTypes(descr, wanted) != 0;
  // Releases the reference returned by PyArray_DescrFromType.
  Py_DECREF(wanted);
  return same;
}

namespace {

// What becomes of an array's buffer when the array goes: id buffers may be kept for a later
// batch's output (util/kept_ids.h), anything else is freed.
void release_buffer(TokenIds* ids) {
  // The non-template overload is the exact match for a TokenIds pointer; the buffer is handed to
  // the kept-ids store before its heap holder is deleted.
  kept_ids::give_back(std::move(*ids));
  delete ids;
}
template <class Owner>
void release_buffer(Owner* owner) {
  delete owner;
}

// A one-dimensional array of `typenum` over the buffer that `Owner` (a TokenIds or a vector) holds;
// a capsule owning it becomes the array's base and releases it when the array goes.
template <class Owner>
PyRef array_taking_over(Owner buffer, int typenum, const char* capsule_name) {
  ensure_numpy();
  npy_intp length = npy_intp(buffer.size());
  // An empty buffer gets a fresh empty array of its own and no capsule; the buffer itself is
  // dropped.
  if (length == 0) return PyRef::checked(PyArray_SimpleNew(1, &length, typenum));
  // Moved to the heap so the data address stays fixed for as long as the array lives; `data` is
  // taken from that heap copy.
  auto owned = std::make_unique<Owner>(std::move(buffer));
  void* data = owned->data();
  PyRef capsule = PyRef::checked(PyCapsule_New(owned.get(), capsule_name, [](PyObject* c) {
    // The capsule's destructor looks its pointer up under its own name, so one lambda serves every
    // capsule name.
    release_buffer(static_cast<Owner*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c))));
  }));
  owned.release();  // the capsule frees it now
  // If building the array fails, `capsule` is dropped on unwinding and frees the buffer.
  PyRef array = PyRef::checked(PyArray_SimpleNewFromData(1, &length, typenum, data));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw_python_error();  // the base reference was consumed either way
  }
  return array;
}

}  // namespace

PyRef uint32_array_from(TokenIds ids) {
  // The capsule names tell the two buffer owners apart.
  return array_taking_over(std::move(ids), NPY_UINT32, "vornalith.TokenIds");
}

PyRef int64_array_from(std::vector<uint64_t> counts) {
  // The counts are reinterpreted, not converted: a count above 2^63 - 1 would read as negative.
  static_assert(sizeof(uint64_t) == sizeof(npy_int64));
  return array_taking_over(std::move(counts), NPY_INT64, "vornalith.Counts");
}

}  // namespace vornalith
