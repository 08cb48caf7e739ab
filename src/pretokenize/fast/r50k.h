// Pretokenizer kind 0 (R50k): the pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// (contraction suffixes in lower case only), cut without a regular-expression engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/mod.h"

namespace vornalith {

struct R50k {
  // The end of the pretoken that starts at pos (< len).
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos);
  static BlockBoundaries block_avx2(const uint8_t* text, size_t len, size_t block);
  static BlockBoundaries block_avx512(const uint8_t* text, size_t len, size_t block);
};

// The fill of one row of the path table (chunk_fill_of<R50k>).
ChunkFill chunk_fill_r50k(ProcessorPath path, KeyHash hash);

// One pretoken at a time, on the best path the processor offers. `it` comes from
// make_pretoken_iter(p, r50k_block_path()).
bool next_pretoken_r50k(FastPretokenIter& it, const uint8_t* text, size_t len, PretokenSpan& out);
bool r50k_block_path();

}  // namespace vornalith
