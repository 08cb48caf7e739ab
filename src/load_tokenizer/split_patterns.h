// Which fast pretokenizer kind reproduces a document's pre_tokenizer: its Split regexes are
// recognised by their exact text, and the tree around them must split exactly as they do.
#pragma once

#include <optional>

#include "load_tokenizer/hf_records.h"
#include "pretokenize/fast/chunk_fill.h"
#include "util/error.h"

namespace vornalith {

// The kind, or the report of what in the pre_tokenizer no kind reproduces. No pre_tokenizer is
// kind 0 (R50k), the split of a lone ByteLevel step.
Result<FastPretokenizerKind> choose_pretokenizer_kind(
    const std::optional<hf::PreTokenizerJson>& pre_tokenizer);

}  // namespace vornalith
