// _SubstringMatcher: a compiled set of literal patterns that answers which of them occur in a text.
// The compat layer queries it directly (`present`, with the interpreter lock released) and names
// it as the `forbid` setting of a _WrapTruncate; SpecialTokenFound is the exception a batch raises
// when one of those patterns occurs in one of its documents.
#pragma once

#include "bindings/bridge.h"

#include <cstdint>
#include <vector>

#include "batch/forbid_scan.h"

namespace vornalith {

ClassDef& substring_matcher_class();

// The pattern set of a _SubstringMatcher instance (the caller has checked the type).
const SubstringSet& substring_set_of(PyObject* matcher);

// vornalith_core.SpecialTokenFound (base Exception), created on first use and kept for the life of
// the process; an internal failure when it cannot be created. Borrowed.
PyObject* special_token_found_type();

// Raises SpecialTokenFound whose only argument is the list of the (ascending) pattern indices.
[[noreturn]] void raise_special_token_found(const std::vector<uint32_t>& indices);

}  // namespace vornalith
