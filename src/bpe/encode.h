// The encode loop of byte-level BPE: one text into token ids with one Tokenizer.
//
// Added tokens are found first; the plain segments between them are cut into pretokens by the
// chunk fill of the tokenizer's kind on its processor path, and each pretoken is resolved through
// the pretoken cache, the long-pretoken map or, on a miss, the merge engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bpe/mod.h"
#include "util/token_ids.h"

namespace vornalith {

// Merge scratch takes about 20 bytes per byte of the longest pretoken merged so far. One long
// pretoken (minified code, a base64 blob) would leave hundreds of MiB held by the tokenizer, and
// by every worker, after the call; so scratch grown past this bound is given back when the call
// ends, and smaller scratch is kept for the next call.
inline constexpr size_t kKeptScratchBytes = size_t(4) << 20;

// Gives back a scratch buffer (a vector or a string) whose capacity grew past kKeptScratchBytes.
template <class Buffer>
void release_if_oversized(Buffer& buffer) {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kKeptScratchBytes) {
    Buffer().swap(buffer);
  }
}

// Appends the ids of text[0, len) to `out`. What the call learns stays in the tokenizer's caches;
// scratch that a long pretoken grew past kKeptScratchBytes is released before it returns. Holds a
// LearnedUse of the tokenizer's store for the call (learned.h).
void encode_text(Tokenizer& t, const uint8_t* text, size_t len, TokenIds& out);

// encode_text for a caller that already holds a LearnedUse of t's store, sized for this text
// among the rest of its call (a batch holds one for all its documents).
void encode_text_held(Tokenizer& t, const uint8_t* text, size_t len, TokenIds& out);

}  // namespace vornalith
