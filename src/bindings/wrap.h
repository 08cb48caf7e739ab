// _WrapTruncate, the options of the compat entry point _encode_batch_list_compat: ids put before
// and after every row, a cap on the encoded ids kept per row and the side they are dropped from,
// and an optional _SubstringMatcher whose patterns no document of the call may contain. Also the
// pieces a compat body is made of: reading the options, the forbidden-pattern check around the
// batch core, and the rows as Python lists (which encode_batch_list shares).
#pragma once

#include "bindings/bridge.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "batch/forbid_scan.h"
#include "batch/mod.h"

namespace vornalith {

ClassDef& wrap_truncate_class();

// How a row is assembled: prefix, at most `max_tokens` encoded ids (the first ones, or the last
// ones with `truncate_left`), suffix. The prefix and suffix do not count against the cap.
struct RowWrap {
  std::optional<uint64_t> max_tokens;
  std::vector<uint32_t> prefix;
  std::vector<uint32_t> suffix;
  bool truncate_left = false;
};

struct WrapTruncatePayload {
  RowWrap rows;
  PyRef forbid;  // a _SubstringMatcher, or null
};

// A new reference to `options` when it is a _WrapTruncate; else the TypeError "'<type>' object is
// not an instance of '_WrapTruncate'" with the note "while processing 'options'".
PyRef extract_wrap_truncate(PyObject* options);

// The payload of a _WrapTruncate instance (from extract_wrap_truncate).
const WrapTruncatePayload& wrap_truncate_of(PyObject* options);

// The forbidden-pattern check of one compat call. Made with the lock held; `found_in` runs inside
// the batch core with the lock released, before anything is encoded; `raise_if_found` runs after
// the lock is taken again.
class ForbidCheck {
 public:
  explicit ForbidCheck(const WrapTruncatePayload& options);

  // Whether a forbidden pattern occurs in some document; then the core must encode nothing.
  bool found_in(const std::vector<DocumentView>& documents, bool parallel);
  // SpecialTokenFound with the ascending indices of the patterns found, if any.
  void raise_if_found() const;

 private:
  const SubstringSet* set_;  // null without a forbid matcher
  std::vector<uint32_t> found_;
};

// One list of int per row, assembled as `wrap` says, in document order.
PyRef compat_rows(const EncodedBatch& batch, const RowWrap& wrap);

// One list of int per row, in order: the rows of the empty wrap.
inline PyRef rows_to_lists(const EncodedBatch& batch) {
  return compat_rows(batch, RowWrap{});
}

}  // namespace vornalith
