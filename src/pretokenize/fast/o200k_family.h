// The o200k-family pretokenizers, cut without a regular-expression engine:
//   kind 6 (O200k), with C = (?i:'s|'t|'re|'ve|'m|'ll|'d):
//     [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+C?
//     |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*C?
//     |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   kind 7 (O200kSingleDigit): the same without the two C? and with \p{N} for \p{N}{1,3}: an
//     apostrophe always begins the next pretoken, and every number character stands alone.
// Words split where an upper-case letter follows a lower-case one; classes come from CASE_CLASSES.
// The block builders decide ASCII blocks with mask arithmetic and hand blocks that hold or follow
// non-ASCII bytes to a character walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/mod.h"

namespace vornalith {

// An o200k-family kind for the engine of mod.h.
template <bool kSingleDigit>
struct O200kFamily {
  // The end of the pretoken that starts at pos (< len).
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos);
  // The boundaries of the 64-byte block at `block` ((0, all ones) when fewer than 70 bytes remain
  // from it). The two forms need their processor bundle and give identical results.
  static BlockBoundaries block_avx2(const uint8_t* text, size_t len, size_t block);
  static BlockBoundaries block_avx512(const uint8_t* text, size_t len, size_t block);
};

using O200k = O200kFamily<false>;
using O200kSingleDigit = O200kFamily<true>;

extern template struct O200kFamily<false>;
extern template struct O200kFamily<true>;

// The fills of one row of the path table (chunk_fill_of of each kind).
ChunkFill chunk_fill_o200k(ProcessorPath path, KeyHash hash);
ChunkFill chunk_fill_o200k_single_digit(ProcessorPath path, KeyHash hash);

}  // namespace vornalith
