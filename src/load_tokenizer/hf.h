// The loaders of HuggingFace tokenizer.json documents (records in load_tokenizer/hf_records.h):
// the byte-level BPE loader, and the pieces every loader of these documents shares (the bound on
// token ids, added tokens in free vocabulary slots).
//
// A loader refuses what its tokenizer cannot reproduce exactly with an error report instead of
// approximating it. A loaded tokenizer is independent of the records, which may be dropped at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bpe/mod.h"
#include "load_tokenizer/hf_records.h"
#include "util/error.h"

namespace vornalith {

// Ids are limited to this bound: the vocabulary table is sized by the largest id, and the
// pretoken cache keeps single ids inline only below it. Real vocabularies stay far under it.
inline constexpr uint32_t kMaxTokenIdBound = uint32_t(1) << 24;

// "Unsupported token id: <id> (expected ids below 16777216)" for the largest id of the model's
// vocabulary when it reaches the bound, else for the first added token whose id does; none when
// every id is below the bound.
std::optional<ErrorReport> refuse_ids_out_of_bound(const hf::TokenizerJson& doc);

// Gives each added token, in document order, the vocabulary slot of its id when that slot has no
// bytes: the slots grow to the id when needed, and the content goes in as written (not through
// the byte-level alphabet). A slot that holds bytes keeps them.
void fill_added_token_slots(std::vector<SharedBytes>& vocab,
                            const std::vector<hf::AddedToken>& added);

// Builds the byte-level BPE tokenizer a document describes, or the report of the first thing in
// it that the tokenizer cannot reproduce exactly.
Result<Tokenizer> load_hf_bpe(const hf::TokenizerJson& doc);

}  // namespace vornalith
