// The module function load_hf_json(data), which builds a tokenizer from a HuggingFace
// tokenizer.json file's contents and picks the tokenizer class from the model's byte_fallback
// flag (each class's from_hf, which reads a file, lives with its class). It sits above the
// tokenizer classes, whose objects it builds; it keeps the interpreter lock for the whole call,
// and every loader failure is raised as a RuntimeError carrying the error report's text.
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

// The module function load_hf_json(data).
PyMethodDef& load_hf_json_function();

}  // namespace vornalith
