// Pretokenizer kind 5 (CjkSequence): the pieces of three splits applied one after the other,
//   1. \p{N}{1,3}                 (groups of up to three number characters)
//   2. [\x{4E00}-\x{9FA5}\x{3040}-\x{309F}\x{30A0}-\x{30FF}]+   (runs of ideographs and kana)
//   3. [!-/:-@[-`{-~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*
//      |\s*[\r\n]+|\s+(?!\S)|\s+
// found in one left-to-right pass without building the pieces of the steps. Scalar only: the kind
// has no block builders, and its iterator is just a position in the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/mod.h"

namespace vornalith {

struct CjkSequence {
  // The end of the pretoken that starts at pos (< len).
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos);
};

struct CjkSequenceIter {
  const uint8_t* text;
  size_t len;
  size_t pos;  // start of the next pretoken
};

// The next pretoken, or false once pos has reached len.
bool next_pretoken(CjkSequenceIter& it, PretokenSpan& out);

// The chunk fill with one hash form; only `it.pos` of the iterator is read and advanced.
template <KeyHash H>
size_t cjk_sequence_fill(const uint8_t* text, size_t len, FastPretokenIter& it,
                         PretokenRecord* records, const CacheSlot* slots, uint64_t mask);
extern template size_t cjk_sequence_fill<KeyHash::Crc32c>(const uint8_t*, size_t, FastPretokenIter&,
                                                          PretokenRecord*, const CacheSlot*,
                                                          uint64_t);
extern template size_t cjk_sequence_fill<KeyHash::Multiply>(const uint8_t*, size_t,
                                                            FastPretokenIter&, PretokenRecord*,
                                                            const CacheSlot*, uint64_t);

// The fill with `hash`, the same on every processor path.
ChunkFill chunk_fill_cjk_sequence(KeyHash hash);

}  // namespace vornalith
