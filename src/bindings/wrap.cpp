/*
 * Defines the immutable _WrapTruncate options class and the steps a compat call takes with it.
 * wrap_truncate_new validates the keyword options once into a frozen payload,
 * extract_wrap_truncate type-checks the argument, and wrap_truncate_of reads the payload. A
 * ForbidCheck built from that payload scans the documents for the matcher's patterns, and
 * compat_rows cuts the batch's flat id array into one capped, wrapped list per row.
 */
#include "bindings/wrap.h"

#include <algorithm>
#include <span>
#include <string>

#include "bindings/documents.h"
#include "bindings/frozen.h"
#include "bindings/matcher.h"
#include "bindings/padding.h"

namespace vornalith {

namespace {

using WrapTruncateObject = FrozenObject<WrapTruncatePayload>;

// A _SubstringMatcher (or an instance of a subtype), as a new reference.
struct MatcherArg {
  PyRef matcher;
};

}  // namespace

template <>
struct Converter<MatcherArg> {
  static MatcherArg convert(PyObject* obj) {
    // PyObject_TypeCheck admits subtypes too; any other object raises the downcast TypeError
    // naming _SubstringMatcher.
    PyTypeObject* type = require_class_type_object(substring_matcher_class());
    if (!PyObject_TypeCheck(obj, type)) raise_downcast_error(obj, "_SubstringMatcher");
    return {PyRef::borrowed(obj)};
  }
};

namespace {

// No argument is required and none may be passed by position (train_bpe uses 3 and 5 for its
// signature), so every option is a keyword, as the `*` in the docstring says.
constexpr Parameters<5> kNewParams{
    "_WrapTruncate", {"prefix", "suffix", "max_tokens", "truncate_left", "forbid"}, 0, 0};
PyRef wrap_truncate_new(PyTypeObject* type, const Args<5>& args) {
  WrapTruncatePayload p;
  p.rows.prefix = optional_arg<OptionIds>(args[0], "prefix", {}).ids;
  p.rows.suffix = optional_arg<OptionIds>(args[1], "suffix", {}).ids;
  // Absent and None both leave max_tokens empty, which compat_rows reads as no cap.
  if (args[2] != nullptr && args[2] != Py_None) {
    p.rows.max_tokens = convert_arg<OptionCount>(args[2], "max_tokens").value;
  }
  p.rows.truncate_left = optional_arg<bool>(args[3], "truncate_left", false);
  if (args[4] != nullptr && args[4] != Py_None) {
    p.forbid = convert_arg<MatcherArg>(args[4], "forbid").matcher;
  }
  return new_frozen_object(type, std::move(p));
}

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "_WrapTruncate(*, prefix=..., suffix=..., max_tokens=None, truncate_left=False, "
         "forbid=None)\n--\n\n"
         "How `_encode_batch_list_compat` assembles each row, plus its fused\n"
         "forbidden-specials scan. Groups that method's per-call options like\n"
         "`PadTruncate`, so the entry point stays one argument wide. An\n"
         "immutable options object: its fields are validated once, at\n"
         "construction, so each call costs a typed downcast rather than a\n"
         "keyword list. Underscore-named on the Python side: an implementation\n"
         "detail of `_encode_batch_list_compat`.")},
    {Py_tp_new, reinterpret_cast<void*>(constructor_wrapper<kNewParams, wrap_truncate_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_dealloc<WrapTruncateObject>)},
    {0, nullptr},
};

ClassDef g_wrap_truncate_class{
    {"builtins._WrapTruncate", int(sizeof(WrapTruncateObject)), 0, Py_TPFLAGS_DEFAULT, kSlots}};

// The options argument as a new reference to a _WrapTruncate.
struct WrapTruncateArg {
  PyRef options;
};

}  // namespace

template <>
struct Converter<WrapTruncateArg> {
  static WrapTruncateArg convert(PyObject* obj) {
    PyTypeObject* type = require_class_type_object(g_wrap_truncate_class);
    if (!PyObject_TypeCheck(obj, type)) raise_downcast_error(obj, "_WrapTruncate");
    return {PyRef::borrowed(obj)};
  }
};

ClassDef& wrap_truncate_class() {
  return g_wrap_truncate_class;
}

PyRef extract_wrap_truncate(PyObject* options) {
  return convert_arg<WrapTruncateArg>(options, "options").options;
}

const WrapTruncatePayload& wrap_truncate_of(PyObject* options) {
  return frozen_payload<WrapTruncatePayload>(options);
}

// ---- The compat call ------------------------------------------------------------------------

ForbidCheck::ForbidCheck(const WrapTruncatePayload& options)
    : set_(options.forbid ? &substring_set_of(options.forbid.get()) : nullptr) {}

bool ForbidCheck::found_in(const std::vector<DocumentView>& documents, bool parallel) {
  if (set_ == nullptr) return false;
  // Each call replaces the indices of the previous one; raise_if_found reports whatever the last
  // scan stored.
  found_ = forbid_scan(*set_, documents, parallel);
  return !found_.empty();
}

void ForbidCheck::raise_if_found() const {
  if (!found_.empty()) raise_special_token_found(found_);
}

PyRef compat_rows(const EncodedBatch& batch, const RowWrap& wrap) {
  const std::vector<uint64_t>& rows = batch.row_lengths;
  const bool wrapped = !wrap.prefix.empty() || !wrap.suffix.empty();
  const uint64_t cap = wrap.max_tokens.value_or(UINT64_MAX);
  std::vector<uint32_t> scratch;  // reused from row to row
  PyRef list = PyRef::checked(PyList_New(Py_ssize_t(rows.size())));
  uint64_t at = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const uint64_t len = rows[r];
    // The test compares len with the ids left after `at` rather than at + len with the total, so a
    // huge length cannot wrap around; `at` never passes the id count because every earlier row
    // passed this same test.
    if (len > batch.ids.size() - at) {
      internal_failure("row lengths add up to more than the " + std::to_string(batch.ids.size()) +
                       " ids of the batch");
    }
    // Example: cap 3, a row of 5 ids starting at 10: kept is 3, so the row is ids 10..12, or ids
    // 12..14 with truncate_left (offset len - kept = 2).
    const uint64_t kept = std::min(cap, len);
    const uint32_t* first = batch.ids.data() + at + (wrap.truncate_left ? len - kept : 0);
    std::span<const uint32_t> row(first, size_t(kept));
    // Without prefix or suffix the span points into the batch and nothing is copied; otherwise the
    // row is rebuilt in scratch, e.g. prefix [1], suffix [2] and kept ids [7, 8] give [1, 7, 8,
    // 2].
    if (wrapped) {
      scratch.assign(wrap.prefix.begin(), wrap.prefix.end());
      scratch.insert(scratch.end(), row.begin(), row.end());
      scratch.insert(scratch.end(), wrap.suffix.begin(), wrap.suffix.end());
      row = scratch;
    }
    // PyList_SET_ITEM steals the reference, so the new list is released into the slot that
    // PyList_New left empty.
    PyList_SET_ITEM(list.get(), Py_ssize_t(r), list_from_ids(row).release());
    at += len;
  }
  return list;
}

}  // namespace vornalith
