/*
 * Converts Python values into pad and truncate option fields, and defines PadTruncate, an
 * immutable object holding a PadSettings. The constructor validates every field once, and repr and
 * the read-only attributes read back the stored copy. For encode_batch_padded,
 * Converter<PadSettings> checks the type and copies the settings out. padded_batch_result then
 * builds the matrix with the interpreter lock released, frees the encoded batch there, and maps a
 * refusal to MemoryError or ValueError. Finally it reshapes the flat ids into a (rows, width)
 * uint32 array and pairs it with an int64 array of lengths.
 */
#include "bindings/padding.h"

#include <string>

#include "bindings/documents.h"
#include "bindings/frozen.h"

namespace vornalith {

// ---- Option fields --------------------------------------------------------------------------

OptionId Converter<OptionId>::convert(PyObject* obj) {
  // PyNumber_Index accepts ints and objects with __index__. Anything else is a TypeError, which
  // checked() turns into a thrown error.
  PyRef index = PyRef::checked(PyNumber_Index(obj));  // TypeError for non-integers
  static_assert(sizeof(long) == sizeof(int64_t), "ids are read through a 64-bit C long");
  // The static_assert guarantees that a long holds 64 bits. Beyond that range PyLong_AsLong
  // returns -1 and sets an OverflowError.
  const long v = PyLong_AsLong(index.get());  // the interpreter's OverflowError beyond 64 bits
  // -1 is also a legitimate result, so it is a failure only when an error is pending. A real -1
  // falls through to the range check below.
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  // Example: 2**32 gives 4294967296, which is above UINT32_MAX, and -5 is below zero. Both get
  // this OverflowError, while 0 and 4294967295 pass.
  if (v < 0 || v > long(UINT32_MAX)) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  // v lies in 0..UINT32_MAX here, so narrowing it to uint32_t keeps its value.
  return {uint32_t(v)};
}

OptionIds Converter<OptionIds>::convert(PyObject* obj) {
  // Each item is converted as an OptionId, so the first bad item raises that conversion's
  // TypeError or OverflowError.
  return {convert_sequence(obj, "a str is not a sequence of token ids", [](PyObject* item) {
    return Converter<OptionId>::convert(item).value;
  })};
}

OptionCount Converter<OptionCount>::convert(PyObject* obj) {
  PyRef index = PyRef::checked(PyNumber_Index(obj));
  // A negative int makes the interpreter raise OverflowError here, and so does any value above
  // 2^64 - 1.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error marker and the valid count 2^64 - 1. Only a pending error
  // tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return {uint64_t(v)};
}

// ---- The class ------------------------------------------------------------------------------

namespace {

using PadTruncateObject = FrozenObject<PadSettings>;

// The caller must pass a PadTruncate; the payload is read without a type check.
const PadSettings& settings_of(PyObject* self) {
  return frozen_payload<PadSettings>(self);
}

constexpr Parameters<8> kNewParams{"PadTruncate",
                                   {"pad_id", "max_length", "pad_to_max_length", "truncate",
                                    "pad_left", "truncate_left", "prefix", "suffix"},
                                   1,
                                   8};
PyRef pad_truncate_new(PyTypeObject* type, const Args<8>& args) {
  PadSettings s;
  s.pad_id = convert_arg<OptionId>(args[0], "pad_id").value;
  // Omitting max_length and passing None both leave the optional empty.
  if (args[1] != nullptr && args[1] != Py_None) {
    s.max_length = convert_arg<OptionCount>(args[1], "max_length").value;
  }
  // Each flag defaults to False when it is not given.
  s.pad_to_max_length = optional_arg<bool>(args[2], "pad_to_max_length", false);
  s.truncate = optional_arg<bool>(args[3], "truncate", false);
  s.pad_left = optional_arg<bool>(args[4], "pad_left", false);
  s.truncate_left = optional_arg<bool>(args[5], "truncate_left", false);
  // prefix and suffix default to empty id lists.
  s.prefix = optional_arg<OptionIds>(args[6], "prefix", {}).ids;
  s.suffix = optional_arg<OptionIds>(args[7], "suffix", {}).ids;
  // The settings move into the frozen object. Every attribute in kAttributes has a null setter, so
  // the fields cannot change afterward.
  return new_frozen_object(type, std::move(s));
}

// Example: {1, 22} gives "[1, 22]" and an empty vector gives "[]".
std::string id_list_text(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

const char* bool_text(bool b) {
  return b ? "True" : "False";
}

// An unset max_length prints as None, so the text reads like constructor keywords, e.g.
// "PadTruncate(pad_id=0, max_length=None, ...)".
PyRef pad_truncate_repr(PyObject* self) {
  const PadSettings& s = settings_of(self);
  std::string text = "PadTruncate(pad_id=" + std::to_string(s.pad_id) +
                     ", max_length=" + (s.max_length ? std::to_string(*s.max_length) : "None") +
                     ", pad_to_max_length=" + bool_text(s.pad_to_max_length) +
                     ", truncate=" + bool_text(s.truncate) + ", pad_left=" + bool_text(s.pad_left) +
                     ", truncate_left=" + bool_text(s.truncate_left) +
                     ", prefix=" + id_list_text(s.prefix) + ", suffix=" + id_list_text(s.suffix) +
                     ")";
  return PyRef::checked(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

PyRef flag_object(bool b) {
  return PyRef::borrowed(b ? Py_True : Py_False);
}

PyRef get_pad_id(PyObject* self) {
  return PyRef::checked(PyLong_FromUnsignedLong(settings_of(self).pad_id));
}
PyRef get_max_length(PyObject* self) {
  const std::optional<uint64_t>& m = settings_of(self).max_length;
  // An unset max_length reads back as None, which matches what the constructor accepts.
  return m ? PyRef::checked(PyLong_FromUnsignedLongLong(*m)) : PyRef::borrowed(Py_None);
}
PyRef get_pad_to_max_length(PyObject* self) {
  return flag_object(settings_of(self).pad_to_max_length);
}
PyRef get_truncate(PyObject* self) {
  return flag_object(settings_of(self).truncate);
}
PyRef get_pad_left(PyObject* self) {
  return flag_object(settings_of(self).pad_left);
}
PyRef get_truncate_left(PyObject* self) {
  return flag_object(settings_of(self).truncate_left);
}
PyRef get_prefix(PyObject* self) {
  return list_from_ids(settings_of(self).prefix);
}
PyRef get_suffix(PyObject* self) {
  return list_from_ids(settings_of(self).suffix);
}

// With no setters, assigning any of these attributes raises AttributeError in CPython, which keeps
// the object immutable.
PyGetSetDef kAttributes[] = {
    {"pad_id", getter_wrapper<get_pad_id>, nullptr, nullptr, nullptr},
    {"max_length", getter_wrapper<get_max_length>, nullptr,
     "Truncation limit and/or fixed pad width, depending on the two flags.", nullptr},
    {"pad_to_max_length", getter_wrapper<get_pad_to_max_length>, nullptr,
     "Pad every row to exactly `max_length` instead of the longest row.", nullptr},
    {"truncate", getter_wrapper<get_truncate>, nullptr,
     "Keep at most `max_length` ids per row, counting prefix and suffix.", nullptr},
    {"pad_left", getter_wrapper<get_pad_left>, nullptr,
     "Put the padding before the tokens instead of after them.", nullptr},
    {"truncate_left", getter_wrapper<get_truncate_left>, nullptr,
     "Drop tokens from the start of a row instead of the end.", nullptr},
    {"prefix", getter_wrapper<get_prefix>, nullptr,
     "Special-token ids written before / after every row's tokens; they\n"
     "count toward the truncation budget, like HF post-processors.",
     nullptr},
    {"suffix", getter_wrapper<get_suffix>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PadTruncate(pad_id, max_length=None, pad_to_max_length=False, truncate=False, "
                    "pad_left=False, truncate_left=False, prefix=..., suffix=...)\n--\n\n"
                    "How `encode_batch_padded` assembles rows into a rectangular matrix.\n"
                    "An immutable options object: its fields are validated once, at\n"
                    "construction, so bad names or types fail here with a TypeError\n"
                    "instead of at encode time.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_wrapper<kNewParams, pad_truncate_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_wrapper<pad_truncate_repr>)},
    {Py_tp_getset, kAttributes},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<PadTruncateObject>)},
    {0, nullptr},
};

ClassDef g_pad_truncate_class{
    {"builtins.PadTruncate", int(sizeof(PadTruncateObject)), 0, Py_TPFLAGS_DEFAULT, kSlots}};

}  // namespace

ClassDef& pad_truncate_class() {
  return g_pad_truncate_class;
}

// ---- encode_batch_padded --------------------------------------------------------------------

PadSettings Converter<PadSettings>::convert(PyObject* obj) {
  // The type object comes from the class definition. PyObject_TypeCheck also accepts subtypes.
  PyTypeObject* type = require_class_type_object(g_pad_truncate_class);
  if (!PyObject_TypeCheck(obj, type)) raise_downcast_error(obj, "PadTruncate");
  // Returns a copy, so building the matrix later needs neither the Python object nor the lock.
  return settings_of(obj);
}

PyRef padded_batch_result(EncodedBatch batch, const PadSettings& settings, bool parallel) {
  // The result is held in an optional so it can be built inside the lock-free block and read after
  // it.
  std::optional<Result<PaddedMatrix, PaddedMatrixRefusal>> built;
  {
    ReleasedInterpreterLock released;
    built.emplace(build_padded_matrix(std::span<const uint32_t>(batch.ids.data(), batch.ids.size()),
                                      batch.row_lengths, settings, parallel));
    // Replacing the batch frees its ids and row lengths while the lock is still released, instead
    // of at function exit when it is held.
    batch = EncodedBatch{};  // freed here, off the lock
  }
  // A refusal of kind Memory becomes a MemoryError. Every other kind becomes a ValueError with the
  // refusal's message.
  if (!built->ok()) {
    const PaddedMatrixRefusal& refusal = built->error();
    raise(refusal.kind == PaddedMatrixRefusal::Kind::Memory ? PyExc_MemoryError : PyExc_ValueError,
          refusal.message());
  }
  PaddedMatrix matrix = std::move(*built).value();
  // numpy must be ready before any of the array calls below.
  ensure_numpy();
  // The width has to fit npy_intp before it can be used as an array dimension.
  if (matrix.width > uint64_t(NPY_MAX_INTP)) internal_failure(kPaddedMatrixTooLarge);
  npy_intp dims[2] = {npy_intp(matrix.lengths.size()), npy_intp(matrix.width)};
  PyArray_Dims shape{dims, 2};
  // The ids are one flat run of rows × width values; for example, 3 rows of width 4 are 12 ids
  // reshaped to (3, 4).
  PyRef flat = uint32_array_from(std::move(matrix.ids));
  PyRef grid = PyRef::checked(
      PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_ANYORDER));
  PyRef lengths = int64_array_from(std::move(matrix.lengths));
  // Returns the (matrix, lengths) pair, both as numpy arrays.
  return PyRef::checked(PyTuple_Pack(2, grid.get(), lengths.get()));
}

}  // namespace vornalith
