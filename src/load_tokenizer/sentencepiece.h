// The SentencePiece loader: a tokenizer.json document describing a BPE model with byte fallback
// becomes a SentencePieceBPE, with its normalizer steps, Metaspace settings, added-token lists and
// the tables the encoder derives from the vocabulary. Every feature the encoder cannot reproduce
// exactly is refused with an error report that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/sentencepiece.h"
#include "bpe/sp_normalizer.h"
#include "load_tokenizer/hf.h"
#include "util/error.h"

namespace vornalith {

Result<SentencePieceBPE> load_hf_sentencepiece(const hf::TokenizerJson& doc);

// The byte of a byte token: "<0x" + two hexadecimal digits (either case) or "+" and one digit +
// ">". None for any other text.
std::optional<uint8_t> parse_byte_token(std::string_view text);

// The split flag and prepend scheme of a Metaspace pre-tokenizer.
Result<std::pair<bool, uint8_t>> parse_metaspace(const hf::PreTokenizerJson& metaspace);

// Appends the steps of a normalizer (a Sequence flattened, depth first) to `steps`.
Status build_normalizer_steps(const hf::NormalizerJson& normalizer,
                              std::vector<NormalizerStep>& steps);

// Decodes and parses a precompiled_charsmap value: a u32 trie size, the trie units, then the
// NUL-terminated replacement texts. A trie without a root unit, and leaves that point outside the
// texts or into a character, are refused like a short blob.
Result<Charsmap> parse_precompiled_charsmap(std::string_view base64_text);

}  // namespace vornalith
