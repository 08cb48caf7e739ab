// The extension module vornalith_core: its definition and its one execution step, which registers
// the classes and functions in a fixed order and lists them in __all__ in that order.
#include "bindings/bridge.h"

#include <cstring>

#include "bindings/bpe_tokenizer.h"
#include "bindings/file_source.h"
#include "bindings/loading.h"
#include "bindings/matcher.h"
#include "bindings/padding.h"
#include "bindings/pretoken_counts.h"
#include "bindings/pretokenizer.h"
#include "bindings/sp_tokenizer.h"
#include "bindings/train.h"
#include "bindings/wrap.h"
#include "util/error.h"
#include "util/process_end.h"

namespace vornalith {
namespace {

// One registered name: a class (its type object, built on first need), a module function
// (registered under its own name) or an exception class (under its own name).
struct Registration {
  ClassDef& (*class_def)();
  PyMethodDef& (*function_def)();
  PyObject* (*exception_type)() = nullptr;
};

constexpr Registration class_entry(ClassDef& (*def)()) {
  return {def, nullptr};
}
constexpr Registration function_entry(PyMethodDef& (*def)()) {
  return {nullptr, def};
}
constexpr Registration exception_entry(PyObject* (*type)()) {
  return {nullptr, nullptr, type};
}

// The order of registration is the order of __all__.
constexpr Registration kRegistrations[] = {
    exception_entry(special_token_found_type),
    function_entry(train_bpe_function),
    class_entry(file_source_class),
    class_entry(text_file_source_class),
    class_entry(jsonl_file_source_class),
    class_entry(pretokenizer_iter_class),
    class_entry(substring_matcher_class),
    class_entry(wrap_truncate_class),
    class_entry(pad_truncate_class),
    class_entry(bpe_tokenizer_class),
    class_entry(sp_tokenizer_class),
    function_entry(pretokenizer_function),
    function_entry(pretokenized_counts_function),
    function_entry(load_hf_json_function),
};

void add_to_all(PyObject* module, const char* name) {
  PyRef all = PyRef::owned(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = PyRef::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  }
  PyRef text = PyRef::checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
}

void register_entry(PyObject* module, const Registration& entry) {
  PyRef object;
  const char* name;
  if (entry.class_def != nullptr) {
    ClassDef& def = entry.class_def();
    object = PyRef::borrowed(reinterpret_cast<PyObject*>(class_type_object(def)));
    const char* dot = std::strrchr(def.spec.name, '.');  // "builtins.<Class>"
    name = dot != nullptr ? dot + 1 : def.spec.name;
  } else if (entry.function_def != nullptr) {
    PyMethodDef& def = entry.function_def();
    object = make_module_function(def, module);
    name = def.ml_name;
  } else {
    PyObject* type = entry.exception_type();
    object = PyRef::borrowed(type);
    const char* full = reinterpret_cast<PyTypeObject*>(type)->tp_name;  // "vornalith_core.<Name>"
    const char* dot = std::strrchr(full, '.');
    name = dot != nullptr ? dot + 1 : full;
  }
  add_to_all(module, name);
  if (PyObject_SetAttrString(module, name, object.get()) < 0) throw_python_error();
}

constexpr const char* kLoadedByAFinalizedInterpreter =
    "vornalith_core cannot be imported again in this process: an earlier Python interpreter of "
    "the process loaded it and has finalized, which stopped the module's native work for good; "
    "start a new process to use it";

int exec_module(PyObject* module) {
  return guard_status([&] {
    if (!PyModule_Check(module)) raise_downcast_error(module, "module");
    // A host that embeds Python may finalize the interpreter and start another in the same
    // process. The end that began with the first stays begun (a call would park for good), and
    // NumPy, whose C API table the module took from the first, loads only once per process.
    if (process_end::has_begun()) raise(PyExc_ImportError, kLoadedByAFinalizedInterpreter);
    for (const Registration& entry : kRegistrations) register_entry(module, entry);
    // Once the interpreter has finalized, just before exit() destroys the libraries' static
    // objects, no more native work starts and the work under way ends (util/process_end.h). Daemon
    // threads may still have calls on the pool then. Without a free slot in the interpreter's
    // table the process ends as it would without the module.
    static const bool ends_with_the_interpreter = Py_AtExit(process_end::begin) == 0;
    (void)ends_with_the_interpreter;
  });
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // The classes are process-global (built once, shared by every module object), so the module
    // cannot live in a second interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "vornalith_core", "",      0,       nullptr,
    kModuleSlots,          nullptr,          nullptr, nullptr,
};

}  // namespace
}  // namespace vornalith

PyMODINIT_FUNC PyInit_vornalith_core() {
  return PyModuleDef_Init(&vornalith::kModuleDef);
}
