// The extension module vornalith_core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/error.h"

namespace {

int vornalith_exec(PyObject*) {
  vornalith::install_oom_handler();
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(vornalith_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vornalith_core", nullptr, 0, nullptr, module_slots,
    nullptr,               nullptr,          nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vornalith_core() { return PyModuleDef_Init(&module_def); }
