// The batch methods both tokenizer classes share: encode_batch, encode_batch_list,
// _encode_batch_list_compat, encode_batch_padded and encode_files differ between the classes only
// in their object and in the batch and file cores they call, so one body serves both.
#pragma once

#include "bindings/bridge.h"
#include "bindings/documents.h"
#include "bindings/file_source.h"
#include "bindings/padding.h"
#include "bindings/wrap.h"

namespace vornalith {

// `object_of` finds the class's object behind `self`; `batch(obj, inputs, parallel, forbid,
// result_needs_awkward)` encodes the batch with the lock released (with a forbid check, nothing is
// encoded on a hit); `files(obj, settings, parallel)` encodes a file source without touching
// Python. Every method holds a shared borrow of the object for the whole call, so a single encode
// on the object fails meanwhile instead of waiting.
template <class Object, Object& (*object_of)(PyObject*),
          EncodedBatch (*batch)(Object&, PyObject*, bool, ForbidCheck*, bool),
          std::variant<EncodedBatch, FileCallFailure> (*files)(Object&, const FileSourceSettings&,
                                                               bool)>
struct BatchMethods {
  static bool parallel_flag(PyObject* parallel_arg) {
    return optional_arg<bool>(parallel_arg, "parallel", true);
  }

  // (inputs, parallel)
  static PyRef encode_batch(PyObject* self, const Args<2>& args) {
    Object& obj = object_of(self);
    SharedBorrow borrow(obj);
    return build_batch_output(batch(obj, args[0], parallel_flag(args[1]), nullptr,
                                    /*result_needs_awkward=*/true));
  }

  // (inputs, parallel)
  static PyRef encode_batch_list(PyObject* self, const Args<2>& args) {
    Object& obj = object_of(self);
    SharedBorrow borrow(obj);
    return rows_to_lists(batch(obj, args[0], parallel_flag(args[1]), nullptr, false));
  }

  // (inputs, options, parallel)
  static PyRef encode_batch_list_compat(PyObject* self, const Args<3>& args) {
    Object& obj = object_of(self);
    SharedBorrow borrow(obj);
    const PyRef options = extract_wrap_truncate(args[1]);  // kept referenced for the whole call
    const WrapTruncatePayload& wrap = wrap_truncate_of(options.get());
    const bool parallel = parallel_flag(args[2]);
    ForbidCheck forbid(wrap);
    const EncodedBatch encoded = batch(obj, args[0], parallel, &forbid, false);
    forbid.raise_if_found();
    return compat_rows(encoded, wrap.rows);
  }

  // (inputs, options, parallel)
  static PyRef encode_batch_padded(PyObject* self, const Args<3>& args) {
    Object& obj = object_of(self);
    SharedBorrow borrow(obj);
    const PadSettings settings = extract_pad_truncate(args[1]);
    const bool parallel = parallel_flag(args[2]);
    return padded_batch_result(batch(obj, args[0], parallel, nullptr, false), settings, parallel);
  }

  // (source, parallel)
  static PyRef encode_files(PyObject* self, const Args<2>& args) {
    Object& obj = object_of(self);
    SharedBorrow borrow(obj);
    return encode_files_result(args[0], args[1],
                               [&](const FileSourceSettings& settings, bool parallel) {
                                 return files(obj, settings, parallel);
                               });
  }
};

}  // namespace vornalith
