/*
 * Wraps a compiled SubstringSet as the immutable Python class _SubstringMatcher, and defines the
 * SpecialTokenFound exception. Construction turns each str pattern into its UTF-8 bytes, builds
 * the set once and stores it in a frozen object that later calls only read. `present` scans a text
 * against the set with the interpreter lock released and returns the indices of the patterns
 * found. `len()` gives the pattern count. SpecialTokenFound is created on first use and reused
 * after that, and raise_special_token_found sets it with the matched indices as one list argument.
 */
#include "bindings/matcher.h"

#include <string>
#include <string_view>

#include "bindings/documents.h"
#include "bindings/frozen.h"

namespace vornalith {

namespace {

using MatcherObject = FrozenObject<SubstringSet>;

// ---- Arguments ------------------------------------------------------------------------------

// The patterns: a sequence other than a str, of str items, as their UTF-8 bytes.
struct PatternsArg {
  // One entry per pattern, in the order the sequence gave them, each holding that pattern's UTF-8
  // bytes.
  std::vector<std::string> patterns;
};

}  // namespace

template <>
struct Converter<PatternsArg> {
  static PatternsArg convert(PyObject* obj) {
    // A bare str is refused with this message instead of being iterated as characters. Each item
    // goes through the TextArg conversion, so an item that is not a str fails there.
    return {convert_sequence(obj, "a str is not a list of patterns", [](PyObject* item) {
      return std::string(Converter<TextArg>::convert(item).utf8);
    })};
  }
};

namespace {

// ---- Bodies ---------------------------------------------------------------------------------

constexpr Parameters<1> kNewParams{"_SubstringMatcher", {"patterns"}, 1, 1};
PyRef matcher_new(PyTypeObject* type, const Args<1>& args) {
  const PatternsArg arg = convert_arg<PatternsArg>(args[0], "patterns");
  // These views point into `arg`'s strings, which live until the function returns, so they stay
  // valid for the whole build.
  const std::vector<std::string_view> patterns(arg.patterns.begin(), arg.patterns.end());
  Result<SubstringSet> set = build_substring_set(patterns);
  // A pattern list that build_substring_set refuses becomes a ValueError carrying its message. No
  // object is created in that case.
  if (!set) raise(PyExc_ValueError, set.error().message());
  return new_frozen_object(type, std::move(set).value());
}

constexpr Parameters<1> kPresentParams{"_SubstringMatcher.present", {"text"}, 1, 1};
PyRef matcher_present(PyObject* self, const Args<1>& args) {
  const TextArg text = convert_arg<TextArg>(args[0], "text");
  const SubstringSet& set = substring_set_of(self);
  std::vector<uint32_t> found;
  {
    // Only the scan runs without the interpreter lock. Converting the argument before it and
    // building the Python list after it both need the lock.
    ReleasedInterpreterLock released;
    found = flagged_indices(
        present_flags(set, reinterpret_cast<const uint8_t*>(text.utf8.data()), text.utf8.size()));
  }
  // The Python list is built after the lock is taken back on leaving the block above.
  return list_from_ids(found);
}

// Cannot fail, so it needs no guard.
Py_ssize_t matcher_len(PyObject* self) noexcept {
  // Read from the stored set, so the length never changes after construction.
  return Py_ssize_t(substring_set_of(self).pattern_count);
}

// ---- The class ------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"present", as_cfunction(method_wrapper<kPresentParams, matcher_present>),
     METH_FASTCALL | METH_KEYWORDS,
     "present($self, text)\n--\n\n"
     "Sorted indices of the patterns that occur in `text`. Runs with the\n"
     "GIL released."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "_SubstringMatcher(patterns)\n--\n\n"
                    "Compiled multi-pattern substring matcher. Build once from a list of\n"
                    "patterns, then query which patterns occur in a text \u2014 plain substring\n"
                    "containment, exactly like `pattern in text` for each pattern.\n"
                    "Underscore-named on the Python side: an implementation detail of the\n"
                    "forbidden-specials scan of `_WrapTruncate`, not part of the public API.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_wrapper<kNewParams, matcher_new>)},
    {Py_tp_methods, kMethods},
    {Py_sq_length, reinterpret_cast<void*>(matcher_len)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<MatcherObject>)},
    {0, nullptr},
};

ClassDef g_matcher_class{
    {"builtins._SubstringMatcher", int(sizeof(MatcherObject)), 0, Py_TPFLAGS_DEFAULT, kSlots}};

// ---- SpecialTokenFound ----------------------------------------------------------------------

PyObject* g_special_token_found = nullptr;

constexpr const char* kSpecialTokenFoundDoc =
    "A forbidden pattern was found while encoding; args[0] holds the sorted indices of every "
    "matched pattern, for the caller to raise its own error.";

}  // namespace

ClassDef& substring_matcher_class() {
  return g_matcher_class;
}

const SubstringSet& substring_set_of(PyObject* matcher) {
  return frozen_payload<SubstringSet>(matcher);
}

PyObject* special_token_found_type() {
  // Fast path: once a class has been stored, every later call returns it without creating another.
  if (g_special_token_found != nullptr) return g_special_token_found;
  PyObject* created = PyErr_NewExceptionWithDoc("vornalith_core.SpecialTokenFound",
                                                kSpecialTokenFoundDoc, PyExc_Exception, nullptr);
  if (created == nullptr) {
    // The pending Python error is written out before internal_failure takes over, so its details
    // are not lost.
    PyErr_WriteUnraisable(nullptr);
    internal_failure("cannot create the exception class SpecialTokenFound");
  }
  // Creating the class may run Python code that lets another thread create it first: the first
  // one stored is the one every caller sees, for the life of the process.
  if (g_special_token_found == nullptr) {
    g_special_token_found = created;
  } else {
    // Another thread stored its class first, so this one is dropped and the stored class is kept.
    Py_DECREF(created);
  }
  return g_special_token_found;
}

void raise_special_token_found(const std::vector<uint32_t>& indices) {
  // May create the exception class if this is its first use.
  PyObject* type = special_token_found_type();
  PyRef list = list_from_ids(indices);
  // A value that is not a tuple becomes the exception's only argument.
  PyErr_SetObject(type, list.get());
  // The exception is already set, so this leaves through throw_python_error, as the [[noreturn]]
  // declaration requires.
  throw_python_error();
}

}  // namespace vornalith
