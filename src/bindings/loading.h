// The entry points that build tokenizers from HuggingFace tokenizer.json: the static method
// BPETokenizer.from_hf(path), which reads a file, and the module function load_hf_json(data),
// which takes a file's contents and picks the tokenizer class from the model's byte_fallback
// flag. Both keep the interpreter lock for the whole call; every loader failure is raised as a
// RuntimeError carrying the error report's text.
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

// BPETokenizer.from_hf(path), in the form a method table takes (fast call with keywords, static).
PyObject* bpe_from_hf(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept;

// SentencePieceTokenizer.from_hf(path), for that class's method table.
PyObject* sentencepiece_from_hf(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept;

// The module function load_hf_json(data).
PyMethodDef& load_hf_json_function();

}  // namespace vornalith
