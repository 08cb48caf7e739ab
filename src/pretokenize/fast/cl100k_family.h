// The cl100k-family pretokenizers, cut without a regular-expression engine:
//   kind 4 (Cl100k)        (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}
//                          | ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   kind 2 (Cl100kSingleDigit)    the same with \p{N}: one pretoken per number character;
//   kind 1 (Cl100kSingleNewline)  kind 4 plus \s++$: a whitespace run that reaches the end of the
//                                 segment stays one pretoken;
//   kind 3 (Cl100kMarks)   kind 2 with words of letters and combining marks:
//                          (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}
//                          | ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//                          (a word may begin with a mark; punctuation runs hold no marks).
// Each kind is the one scalar matcher and the one block builder of the family with its settings:
// which characters make words (`WordChars`: where marks go), whether number runs are cut into
// threes (`digit_groups`), and whether a whitespace run at the end stays whole. The builders
// decide ASCII blocks with mask arithmetic and walk the characters of blocks with non-ASCII bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/mod.h"

namespace vornalith {

// The characters of words: letters, with combining marks counted as punctuation (COARSE_CLASSES,
// kinds 4, 2 and 1), or letters and combining marks (MARK_CLASSES, kind 3).
enum class WordChars { Letters, LettersAndMarks };

namespace cl100k {

// The boundaries of the 64-byte block at `block` ((0, all ones) when fewer than 70 bytes remain
// from it). The AVX2 and AVX-512 forms need their processor bundle and give identical results.
BlockBoundaries block_mask_avx2(const uint8_t* text, size_t len, size_t block, bool digit_groups,
                                WordChars words = WordChars::Letters);
BlockBoundaries block_mask_avx512(const uint8_t* text, size_t len, size_t block, bool digit_groups,
                                  WordChars words = WordChars::Letters);
// The character-aware form, for a block that holds a byte 0x80-0xFF or follows one within two
// bytes; called by the two above with the block's masks (block + 70 <= len, BMI on the processor).
BlockBoundaries block_mask_non_ascii(const uint8_t* text, size_t len, size_t block,
                                     bool digit_groups, const BlockClassMasks& masks,
                                     WordChars words = WordChars::Letters);

}  // namespace cl100k

// A cl100k-family kind for the engine of mod.h.
template <WordChars kWords, bool kDigitGroups, bool kTrailingRunWhole>
struct Cl100kFamily {
  // The end of the pretoken that starts at pos (< len). Flattened: the matcher's steps and the
  // character decoding all inline into it.
  [[gnu::flatten]] static size_t scalar_match(const uint8_t* text, size_t len, size_t pos);
  static BlockBoundaries block_avx2(const uint8_t* text, size_t len, size_t block) {
    return cl100k::block_mask_avx2(text, len, block, kDigitGroups, kWords);
  }
  static BlockBoundaries block_avx512(const uint8_t* text, size_t len, size_t block) {
    return cl100k::block_mask_avx512(text, len, block, kDigitGroups, kWords);
  }
};

using Cl100k = Cl100kFamily<WordChars::Letters, true, false>;
using Cl100kSingleDigit = Cl100kFamily<WordChars::Letters, false, false>;
using Cl100kSingleNewline = Cl100kFamily<WordChars::Letters, true, true>;
using Cl100kMarks = Cl100kFamily<WordChars::LettersAndMarks, false, false>;

extern template struct Cl100kFamily<WordChars::Letters, true, false>;
extern template struct Cl100kFamily<WordChars::Letters, false, false>;
extern template struct Cl100kFamily<WordChars::Letters, true, true>;
extern template struct Cl100kFamily<WordChars::LettersAndMarks, false, false>;

// The fills of one row of the path table (chunk_fill_of of each kind).
ChunkFill chunk_fill_cl100k(ProcessorPath path, KeyHash hash);
ChunkFill chunk_fill_cl100k_single_digit(ProcessorPath path, KeyHash hash);
ChunkFill chunk_fill_cl100k_single_newline(ProcessorPath path, KeyHash hash);
ChunkFill chunk_fill_cl100k_marks(ProcessorPath path, KeyHash hash);

}  // namespace vornalith
