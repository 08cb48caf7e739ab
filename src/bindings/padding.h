// PadTruncate, the options of encode_batch_padded, and what the batch bodies do with them: read
// them (a copy of the fields, so the matrix is built without the object and without the
// interpreter lock) and turn an encoded batch into the (matrix, lengths) pair of numpy arrays.
// Also the converters of the option fields that _WrapTruncate shares.
#pragma once

#include "bindings/bridge.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "batch/mod.h"
#include "batch/padded_matrix.h"

namespace vornalith {

ClassDef& pad_truncate_class();

// ---- Option fields --------------------------------------------------------------------------

// An id: an int (or an object with __index__) from 0 to 2^32 - 1. Other ints are the OverflowError
// "out of range integral type conversion attempted" (beyond the signed 64-bit range, the
// interpreter's own); other objects the interpreter's TypeError.
struct OptionId {
  uint32_t value;
};
template <>
struct Converter<OptionId> {
  static OptionId convert(PyObject* obj);
};

// A sequence of ids, other than a str, iterated in order. A non-sequence is the TypeError
// "'<type>' object is not an instance of 'Sequence'".
struct OptionIds {
  std::vector<uint32_t> ids;
};
template <>
struct Converter<OptionIds> {
  static OptionIds convert(PyObject* obj);
};

// A count: an int from 0 to 2^64 - 1; the interpreter's errors otherwise.
struct OptionCount {
  uint64_t value;
};
template <>
struct Converter<OptionCount> {
  static OptionCount convert(PyObject* obj);
};

// ---- encode_batch_padded --------------------------------------------------------------------

// A copy of the fields of a PadTruncate; anything else is the TypeError "'<type>' object is not an
// instance of 'PadTruncate'".
template <>
struct Converter<PadSettings> {
  static PadSettings convert(PyObject* obj);
};

// The `options` argument of encode_batch_padded (the TypeError gains the note
// "while processing 'options'").
inline PadSettings extract_pad_truncate(PyObject* options) {
  return convert_arg<PadSettings>(options, "options");
}

// The result of encode_batch_padded: builds the matrix with the interpreter lock released (a
// ValueError when the settings do not fit the rows) and returns (matrix, lengths): a uint32 array
// of shape (rows, width) and an int64 array of the rows' real lengths.
PyRef padded_batch_result(EncodedBatch batch, const PadSettings& settings, bool parallel);

}  // namespace vornalith
