/* A host that embeds Python and runs one interpreter after another in the same process, as test
 * harnesses of embedding hosts do: `interpreter_rounds PROGRAM SCRIPT...` starts an interpreter
 * for each script (PROGRAM stands for the interpreter's executable, so that the interpreter finds
 * the same standard library and site-packages), runs the script and finalizes the interpreter.
 * Exits 1 when a script raised or a finalization failed, 0 otherwise. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int run_round(const char* program, const char* script) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  int failed = PyRun_SimpleString(script) != 0;
  if (Py_FinalizeEx() < 0) failed = 1;
  return failed;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PROGRAM SCRIPT...\n", argv[0]);
    return 2;
  }
  int failed = 0;
  for (int i = 2; i < argc; ++i) failed |= run_round(argv[1], argv[i]);
  return failed;
}
