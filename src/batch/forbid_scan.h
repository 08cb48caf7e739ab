// Substring sets: which of a list of literal patterns occur in a text, by plain byte-wise
// containment (every pattern judged on its own, as `pattern in text` would), and the scan of a
// whole batch for forbidden patterns that runs before the batch is encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "batch/mod.h"
#include "bpe/aho_corasick.h"
#include "util/error.h"

namespace vornalith {

// Immutable once built, so any number of threads may search it at once.
struct SubstringSet {
  size_t pattern_count = 0;  // duplicates and empty patterns included
  // Over all patterns, in order; it never reports the empty ones.
  std::shared_ptr<const AhoCorasick> automaton;
  // Empty patterns occur in every text, the empty one included.
  std::vector<uint32_t> empty_patterns;
};

// Pattern i of the list is pattern index i. Fails with "failed to build matcher: ..." for sets
// beyond the automaton's limits.
Result<SubstringSet> build_substring_set(const std::vector<std::string_view>& patterns);

// One byte per pattern: 1 when it occurs in the text. The scan stops once every pattern is seen.
std::vector<uint8_t> present_flags(const SubstringSet& set, const uint8_t* data, size_t len);

// The indices whose flag is set, ascending.
std::vector<uint32_t> flagged_indices(const std::vector<uint8_t>& flags);

// The ascending indices of the patterns that occur in any of the documents; empty when none does.
// Every document is scanned. With `parallel` the documents are shared out over the thread pool;
// the result is the same either way.
std::vector<uint32_t> forbid_scan(const SubstringSet& set,
                                  const std::vector<DocumentView>& documents, bool parallel);

}  // namespace vornalith
