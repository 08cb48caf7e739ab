// The module function pretokenized_counts(text, separator=None): how often every kind-0 (r50k)
// pretoken occurs in the documents of a bytes object, as a list of (pretoken, count) tuples.
#pragma once

#include "bindings/bridge.h"

namespace vornalith {

PyMethodDef& pretokenized_counts_function();

}  // namespace vornalith
