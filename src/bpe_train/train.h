// The BPE trainer core: from pretoken counts to a byte-level vocabulary and its merge list.
//
// The vocabulary starts with the 256 single bytes and the special tokens; then, while it holds
// fewer than vocab_size entries, the most frequent adjacent pair (ties settled by the rule) is
// merged everywhere. The loop ends early when no pair occurs any more. A merge whose bytes equal
// an existing entry's is recorded and reuses that entry's id, so no byte string has two ids
// (except special tokens given twice, which the caller asked for).
//
// Writes "{} unique words" and "Starting merges" to standard output and draws a progress bar on
// standard error. The result does not depend on the thread count or the order of the counts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/count.h"
#include "bpe_train/state.h"

namespace vornalith {

struct TrainResult {
  std::vector<std::string> vocab;                             // indexed by token id
  std::vector<std::pair<std::string, std::string>> merges;  // in the order they were made
};

// vocab_size must be below 2^32 (checked by the caller). The counts' keys may view a buffer,
// which is no longer needed once the call has started its merges; owned keys are given back
// while the words are built.
TrainResult train_from_counts(const PretokenCounts& counts, uint64_t vocab_size,
                              const std::vector<std::string>& special_tokens, TieBreaking rule);
TrainResult train_from_counts(OwnedPretokenCounts&& counts, uint64_t vocab_size,
                              const std::vector<std::string>& special_tokens, TieBreaking rule);

}  // namespace vornalith
