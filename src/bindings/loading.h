// The entry points that build tokenizers from HuggingFace tokenizer.json beyond BPETokenizer's own
// from_hf: SentencePieceTokenizer.from_hf(path), and the module function load_hf_json(data), which
// takes a file's contents and picks the tokenizer class from the model's byte_fallback flag. They
// sit above the tokenizer classes, whose objects they build; both keep the interpreter lock for
// the whole call, and every loader failure is raised as a RuntimeError carrying the error
// report's text.
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

// SentencePieceTokenizer.from_hf(path), for that class's method table: it reads and parses the
// file like BPETokenizer.from_hf and then fails with a RuntimeError until the SentencePiece
// backend exists.
PyObject* sentencepiece_from_hf(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept;

// The module function load_hf_json(data).
PyMethodDef& load_hf_json_function();

}  // namespace vornalith
