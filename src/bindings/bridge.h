// The binding layer's common machinery, shared by every class and function of vornalith_core:
//   - PyRef, the owner of one Python reference;
//   - PythonError and raise(): a body ends with a Python exception by throwing, and the guard
//     turns what it catches into the slot's failure value;
//   - the guard and the wrappers (method_wrapper, getter_wrapper, unary_wrapper,
//     constructor_wrapper) that every entry point runs through, internal failures included;
//   - argument matching against a parameter list, and convert_arg, the one conversion helper that
//     gives a failed conversion the note "while processing '<name>'";
//   - borrow flags for objects whose payload a call uses shared or exclusively;
//   - ClassDef and class_type_object: type objects built once per process from specifications;
//   - NumPy access and the uint32 array that takes over a native id buffer.
// Native code never sees a PyObject: bodies read their arguments here and hand plain data on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Every translation unit shares one NumPy API table; bridge.cpp fills it.
#define PY_ARRAY_UNIQUE_SYMBOL vornalith_numpy_api
#ifndef VORNALITH_NUMPY_API_HOME
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/process.h"
#include "util/process_end.h"
#include "util/token_ids.h"

namespace vornalith {

// ---- Owned references and Python errors -----------------------------------------------------

// Thrown when a Python exception is set; the guard returns the slot's failure value.
struct PythonError {};

// The unwinding with which the system ends a thread (the interpreter ends daemon threads so at
// exit): it must pass through every frame, or be caught by a handler that never returns.
using ThreadEnding = abi::__forced_unwind;

// Drops one reference, with the interpreter lock held. The last reference to an object may run
// Python code (a __del__, a generator's finally): should the exiting interpreter end the thread
// there, the thread is parked, since the frames of ours around a destructor cannot be unwound.
void drop_reference(PyObject* o) noexcept;

// Sets `type` with `message` as the current exception and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The exception for input that could not be read: MemoryError for memory refused for a size the
// input decided, else OSError.
PyObject* input_failure_type(const ErrorReport& report);
// For a failed interpreter call, which has set its exception already.
[[noreturn]] inline void throw_python_error() {
  throw PythonError{};
}

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef owned(PyObject* o) {
    PyRef r;
    r.p_ = o;
    return r;
  }
  // Takes a new reference to a borrowed object.
  static PyRef borrowed(PyObject* o) {
    Py_XINCREF(o);
    return owned(o);
  }
  // The result of an interpreter call that returns a new reference or null with an exception.
  static PyRef checked(PyObject* o) {
    if (o == nullptr) throw_python_error();
    return owned(o);
  }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    drop(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { drop(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  // Only a thread that holds the interpreter lock may drop a reference. A thread that the
  // finalizing interpreter ends while a body waits in Python code unwinds through our frames
  // without the lock: the object is left to the interpreter (see guard).
  static void drop(PyObject* o) {
    if (o != nullptr && PyGILState_Check()) drop_reference(o);
  }

  PyObject* p_ = nullptr;
};

// The `__name__` of an object's type, for messages.
std::string type_name(PyObject* obj);
// str() of an object's type, for messages: "<class 'int'>".
std::string type_text(PyObject* obj);

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of
// '{expected}'" for None).
[[noreturn]] void raise_downcast_error(PyObject* obj, const char* expected);

// ---- The guard ------------------------------------------------------------------------------

// The exception raised for a broken invariant: vornalith_core.InternalFailure, derived from
// BaseException so that `except Exception` does not swallow it. Built once per process; never a
// module attribute. Null, with the creation error set, when it cannot be built.
PyObject* internal_failure_type();

// Sets the internal-failure exception with `text` as its only argument.
void set_internal_failure(const char* text);

// The text of the internal failure for an exception that is not a std::exception.
inline constexpr const char* kUnknownFailure = "an exception of unknown type ended the call";

// Runs a body that returns a PyRef. A Python exception ends it with null; a broken invariant
// (InternalFailure, or any other exception, which should not occur) becomes the internal-failure
// exception; memory exhausted inside one of our calls (std::bad_alloc, raised here or handed back
// by a pool job) ends the process. Borrows and other guards in the body unwind on every path, so
// the object involved stays usable. A null PyRef without an exception passes through (the end of
// an iteration).
//
// One unwinding passes through: the interpreter, finalizing, ends a daemon thread that waits for
// its lock inside Python code that a body called (the stack unwinds to the thread's start). So
// the guard and the wrappers are not noexcept, and PyRef leaves its object alone on a thread that
// has lost the lock for good.
template <class Body>
PyObject* guard(Body&& body) {
  try {
    return body().release();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const ThreadEnding&) {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {  // InternalFailure and anything unexpected alike
    set_internal_failure(e.what());
    return nullptr;
  } catch (...) {
    set_internal_failure(kUnknownFailure);
    return nullptr;
  }
}

// The same for slots whose failure value is -1 (the module's execution step).
template <class Body>
int guard_status(Body&& body) {
  try {
    body();
    return 0;
  } catch (const PythonError&) {
    return -1;
  } catch (const ThreadEnding&) {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
    return -1;
  } catch (...) {
    set_internal_failure(kUnknownFailure);
    return -1;
  }
}

// PyEval_RestoreThread for a thread that may find the interpreter finalizing, which ends such a
// thread by unwinding its stack. Frames of ours above it cannot take that (they would run without
// the lock, and a destructor may not throw), so the thread is parked for good instead: the
// process is about to exit, as it does when a daemon thread waits for the lock in Python code.
void retake_interpreter_lock(PyThreadState* thread) noexcept;

// Releases the interpreter lock for work on plain native memory and takes it again on every way
// out, an internal failure unwinding through included, so the guard always raises with the lock
// held. Nothing inside the released section may touch a Python object: no call into the
// interpreter, and no PyRef created, copied or destroyed (every Python reference a body holds
// lives outside the section and is dropped with the lock held).
//
// The section is native work that the process's end waits for (util/process_end.h); the thread
// leaves it before it asks for the lock again, which may park it for good.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : thread_(PyEval_SaveThread()) {
    try {
      working_.emplace();  // the first in a process allocates its count
    } catch (...) {
      retake_interpreter_lock(thread_);
      throw;
    }
  }
  ~ReleasedInterpreterLock() {
    working_.reset();
    retake_interpreter_lock(thread_);
  }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* thread_;
  std::optional<process_end::Working> working_;
};

// ---- Argument matching and conversion -------------------------------------------------------

// The parameters of a callable, as its text signature shows them. The first `required` have no
// default; the first `positional` may be given by position, the rest only by keyword.
template <size_t N>
struct Parameters {
  const char* callable;  // named in errors: "BPETokenizer.encode", "pretokenizer"
  std::array<const char*, N> names;
  size_t required;
  size_t positional;
};

// Arguments after matching, in parameter order; null where an optional one was left out.
// Borrowed from the call.
template <size_t N>
using Args = std::array<PyObject*, N>;

// Matches positional and keyword arguments against the parameters; raises the interpreter-style
// TypeError for missing, surplus, repeated or unknown arguments.
void match_arguments(const char* callable, const char* const* names, size_t count, size_t required,
                     size_t positional, PyObject* const* args, size_t nargs,
                     PyObject* const* kw_names, PyObject* const* kw_values, size_t nkw,
                     PyObject** out);

template <size_t N>
void match_fast_arguments(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Args<N>& out) {
  const size_t positional = size_t(PyVectorcall_NARGS(nargs));
  const size_t nkw = kwnames ? size_t(PyTuple_GET_SIZE(kwnames)) : 0;
  PyObject* const* kw_names = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  match_arguments(p.callable, p.names.data(), N, p.required, p.positional, args, positional,
                  kw_names, args + positional, nkw, out.data());
}

// The same for the tuple-and-dict form that constructors receive.
void match_tuple_arguments(const char* callable, const char* const* names, size_t count,
                           size_t required, size_t positional, PyObject* args, PyObject* kwargs,
                           PyObject** out);

// Converters of arguments: Converter<T>::convert(obj) gives a T or raises with its own message.
template <class T>
struct Converter;

// A `bytes` object (or an instance of a subclass), borrowed from the call.
struct BytesArg {
  PyObject* object;
};
template <>
struct Converter<BytesArg> {
  static BytesArg convert(PyObject* obj);
};

// A str's UTF-8 form, valid while the str lives (the interpreter caches it inside the object); a
// str without one (a lone surrogate) is the interpreter's UnicodeEncodeError.
struct TextArg {
  std::string_view utf8;
};
template <>
struct Converter<TextArg> {
  static TextArg convert(PyObject* obj);
};

// A file-system path: a str, or an os.PathLike whose __fspath__ gives a str, encoded with the
// file-system encoding.
struct PathArg {
  std::string native;
};
template <>
struct Converter<PathArg> {
  static PathArg convert(PyObject* obj);
};

// A flag: a Python bool or a NumPy boolean scalar; anything else is the TypeError "'<type>' object
// is not an instance of 'bool'".
template <>
struct Converter<bool> {
  static bool convert(PyObject* obj);
};

// Adds the note "while processing '<name>'" to the current exception.
void add_argument_note(const char* name);

// Converts argument `name`; a failure keeps its exception type and message and gains the note.
template <class T>
T convert_arg(PyObject* obj, const char* name) {
  try {
    return Converter<T>::convert(obj);
  } catch (const PythonError&) {
    add_argument_note(name);
    throw;
  }
}

// Converts an optional argument, or gives `absent` when it was left out.
template <class T>
T optional_arg(PyObject* obj, const char* name, T absent) {
  return obj != nullptr ? convert_arg<T>(obj, name) : absent;
}

// How many items to make room for before iterating a sequence. A list or tuple holds its items
// already; any other sequence's length is only its own claim (__len__ may say 2**62), so it is
// trusted up to kTrustedLengthHint items and the rest is grown as the items come. Errors of the
// length lookup are discarded.
inline constexpr size_t kTrustedLengthHint = 4096;
size_t sequence_capacity_hint(PyObject* obj);

// The items of a sequence other than a str, each converted by `convert`, in iteration order. A str
// is the TypeError `str_refusal`, any other non-sequence the TypeError "'<type>' object is not an
// instance of 'Sequence'"; a failed conversion passes through.
template <class Convert>
auto convert_sequence(PyObject* obj, const char* str_refusal, Convert&& convert) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, str_refusal);
  if (!PySequence_Check(obj)) raise_downcast_error(obj, "Sequence");
  std::vector<std::decay_t<std::invoke_result_t<Convert&, PyObject*>>> out;
  out.reserve(sequence_capacity_hint(obj));
  PyRef iter = PyRef::checked(PyObject_GetIter(obj));
  while (PyRef item = PyRef::owned(PyIter_Next(iter.get()))) out.push_back(convert(item.get()));
  if (PyErr_Occurred()) throw_python_error();
  return out;
}

// The message of a token id outside the u32 range; `value` is its decimal form.
std::string token_id_overflow_message(const std::string& value);

// An int (or an object with __index__) from 0 to 2^32 - 1: TypeError for other objects,
// OverflowError for other values.
uint32_t to_token_id(PyObject* obj);

// A sequence of ints, other than a str, as a list of ids, iterated in order.
std::vector<uint32_t> to_token_id_list(PyObject* obj);

// ---- Borrow flags ---------------------------------------------------------------------------

// 0 free, n > 0 while n shared uses run, -1 while one exclusive use runs. Atomic, because batch
// calls hold their shared borrow while other threads run Python code. `process` is the process
// whose calls the state counts (see renew_in_child).
struct BorrowFlag {
  std::atomic<int64_t> state{0};
  uint64_t process = this_process_id();
};

// What a payload does in the child of a fork when a call was using its object as the process was
// forked: by default nothing. A payload whose state calls write (caches, scratch, the locks of
// worker slots) overloads it to put fresh state in place: the old may be half-written, and its
// locks held by threads the child does not have, so it is left untouched for good.
template <class Payload>
void renew_after_fork(Payload&) {}

// Moves `value` to memory that is never freed: state left behind in the child of a fork.
template <class T>
void abandon(T&& value) {
  (void)new std::remove_cvref_t<T>(std::forward<T>(value));
}

// Before a borrow, with the interpreter lock held: in the child of a fork, the uses that were
// running in the parent never end here, so the object starts with a free flag (and its payload
// renewed when such a use existed), as in a fresh process.
template <class Object>
BorrowFlag& flag_in_this_process(Object& obj) {
  BorrowFlag& flag = obj.borrow;
  const uint64_t process = this_process_id();
  if (flag.process != process) [[unlikely]] {
    flag.process = process;
    if (flag.state.exchange(0, std::memory_order_relaxed) != 0) renew_after_fork(obj.payload);
  }
  return flag;
}

// Held for a body's whole run; a conflicting use fails at once instead of waiting.
class SharedBorrow {
 public:
  // RuntimeError "Already mutably borrowed" while an exclusive use runs.
  template <class Object>
  explicit SharedBorrow(Object& obj) : SharedBorrow(flag_in_this_process(obj)) {}
  ~SharedBorrow() { flag_.state.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  explicit SharedBorrow(BorrowFlag& flag);

  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  // RuntimeError "Already borrowed" while any other use runs.
  template <class Object>
  explicit ExclusiveBorrow(Object& obj) : ExclusiveBorrow(flag_in_this_process(obj)) {}
  ~ExclusiveBorrow() { flag_.state.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  explicit ExclusiveBorrow(BorrowFlag& flag);

  BorrowFlag& flag_;
};

// ---- Classes --------------------------------------------------------------------------------

// A class: its specification and its type object, built on first need and kept for the life of
// the process, so that every module object of the process registers the same classes.
struct ClassDef {
  PyType_Spec spec;
  ClassDef* base = nullptr;  // null: object
  PyObject* type = nullptr;
};

// The type object of `def`, built on first use; raises the creation error.
PyTypeObject* class_type_object(ClassDef& def);

// For factories that cannot go on without the class: a creation error is printed as unraisable
// and the call ends with an internal failure naming the class.
PyTypeObject* require_class_type_object(ClassDef& def);

// The flag that makes a class without a constructor refuse instantiation from Python.
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
inline constexpr unsigned long kNoConstructorFlag = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
inline constexpr unsigned long kNoConstructorFlag = 0;  // class_type_object clears tp_new
#endif

// The instance layout of a class whose payload calls borrow shared or exclusively.
template <class Payload>
struct CountedObject {
  PyObject_HEAD Payload payload;
  BorrowFlag borrow;
};

template <class Object>
Object& object_cast(PyObject* self) {
  return *reinterpret_cast<Object*>(self);
}

// Allocates an instance of `type` and moves the payload in. When allocation fails the payload
// stays with the caller, who releases it.
template <class Payload>
PyRef new_counted_object(PyTypeObject* type, Payload payload) {
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) throw_python_error();
  auto* obj = reinterpret_cast<CountedObject<Payload>*>(raw);
  new (&obj->payload) Payload(std::move(payload));
  new (&obj->borrow) BorrowFlag();
  return PyRef::owned(raw);
}

// The deallocation slot: releases the payload, frees the memory with the type's free function
// and drops the instance's reference to its (heap) type.
template <class Object>
void object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<Object*>(self);
  std::destroy_at(obj);
  type->tp_free(self);
  Py_DECREF(type);
}

// A module-level function object bound to `module`, with the module's name as __module__.
PyRef make_module_function(PyMethodDef& def, PyObject* module);

// ---- Wrappers -------------------------------------------------------------------------------

// Functions and methods: fast calling convention with keyword names. For static methods and
// module functions `self` is null or the module.
template <auto& P, auto Body>
PyObject* method_wrapper(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&] {
    Args<P.names.size()> values{};
    match_fast_arguments(P, args, nargs, kwnames, values);
    return Body(self, values);
  });
}

template <auto Body>
PyObject* getter_wrapper(PyObject* self, void*) {
  return guard([&] { return Body(self); });
}

// __repr__, __iter__, __next__.
template <auto Body>
PyObject* unary_wrapper(PyObject* self) {
  return guard([&] { return Body(self); });
}

template <auto& P, auto Body>
PyObject* constructor_wrapper(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    Args<P.names.size()> values{};
    match_tuple_arguments(P.callable, P.names.data(), P.names.size(), P.required, P.positional,
                          args, kwargs, values.data());
    return Body(type, values);
  });
}

// A wrapper as the PyMethodDef field wants it; the flags tell the interpreter its real type.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- NumPy ----------------------------------------------------------------------------------

// Makes the NumPy C API usable, importing it on first use; an internal failure when NumPy
// cannot be imported.
void ensure_numpy();

// Whether NumPy treats `descr` as the same type as `typenum`.
bool dtype_equivalent(PyArray_Descr* descr, int typenum);

// A one-dimensional uint32 array that takes over the id buffer without copying it; its base is
// an internal owner of the buffer.
PyRef uint32_array_from(TokenIds ids);

// The same for counts: a one-dimensional int64 array over the vector's buffer (the unsigned counts
// read as signed).
PyRef int64_array_from(std::vector<uint64_t> counts);

}  // namespace vornalith
