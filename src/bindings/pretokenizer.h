// The module function pretokenizer(text) and its PretokenizerIter, which hands out the kind-0
// (r50k) pretokens of a bytes object one at a time, whatever tokenizer exists.
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

ClassDef& pretokenizer_iter_class();
PyMethodDef& pretokenizer_function();

}  // namespace vornalith
