#include "pretokenize/fast/r50k.h"

#include <immintrin.h>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/unicode.h"

namespace vornalith {

namespace {

enum CharClass : uint8_t {
  kLetter = kCoarseLetter,
  kNumber = kCoarseNumber,
  kSpace = kCoarseWhiteSpace,
  kOther = kCoarseOther,
};

struct Scanner {
  const uint8_t* text;
  size_t len;
  const uint8_t* classes;  // COARSE_CLASSES, fetched once per match

  // The class and length of the character at pos; flattened, so that the character decoding
  // inlines into the runs.
  [[gnu::flatten]] CharClass class_at(size_t pos, size_t& width) const {
    const uint8_t b = text[pos];
    if (b < 0x80) {
      width = 1;
      return CharClass(ascii_coarse_class(b));
    }
    // Near the end a cut-off sequence is one character of class other.
    const Utf8Char c = char_at(text, len, pos);
    width = c.length;
    return CharClass(coarse_class(classes, c.code_point));
  }

  size_t run(size_t q, CharClass kind) const {
    while (q < len) {
      size_t width;
      if (class_at(q, width) != kind) break;
      q += width;
    }
    return q;
  }

  // Letter runs are the most frequent: ASCII letters eight at a time, then character by character
  // from the first non-ASCII byte.
  size_t letter_run(size_t q) const {
    return skip_ascii_letters(text, len, q) ? run(q, kLetter) : q;
  }

  // \s+(?!\S): a whitespace run stops before its last character when a non-whitespace
  // character follows, unless that character is the run's only one.
  size_t whitespace_run(size_t p) const {
    const size_t s = run(p, kSpace);
    if (s == len || s - p < 2) return s;
    for (size_t j = s - 1; j > p; --j) {
      if (!continuation(text[j])) return j;
    }
    return s;
  }

  size_t after_first(size_t at, CharClass kind, size_t width, size_t ws_start) const {
    switch (kind) {
      case kLetter:
        return letter_run(at + width);
      case kNumber:
        return run(at + width, kNumber);
      case kSpace:
        return whitespace_run(ws_start);
      default:
        return run(at + width, kOther);
    }
  }
};

}  // namespace

size_t R50k::scalar_match(const uint8_t* text, size_t len, size_t pos) {
  const Scanner sc{text, len, coarse_classes()};
  const uint8_t c = text[pos];
  if (ascii_letter(c)) return sc.letter_run(pos + 1);
  if (c == ' ') {
    if (pos + 1 == len) return len;
    size_t width;
    const CharClass next = sc.class_at(pos + 1, width);
    return sc.after_first(pos + 1, next, width, pos);
  }
  if (c >= 0x80) {
    size_t width;
    const CharClass cls = sc.class_at(pos, width);
    return sc.after_first(pos, cls, width, pos);
  }
  if (ascii_digit(c)) return sc.run(pos + 1, kNumber);
  if (c == '\'') {
    if (pos + 1 == len) return len;
    const uint8_t d = text[pos + 1];
    if (contraction_letter(d)) return pos + 2;
    if (pos + 2 < len && contraction_pair(d, text[pos + 2])) return pos + 3;
    return sc.run(pos + 1, kOther);
  }
  if (ascii_space(c)) return sc.whitespace_run(pos);
  return sc.run(pos + 1, kOther);
}

// ---------------------------------------------------------------------------------------------
// Block builders. A block's starts follow from class transitions between neighbouring characters,
// except where the rules look further: a whitespace run gives up its last character to a following
// non-whitespace character, and an apostrophe may take up to two letters after it. Both are decided
// from the block, the character before it and the character after it; what cannot be decided so
// (contractions at the block end, whitespace characters split by the block edge, stray bytes) is
// left undecided for the scalar matcher.

namespace {

using namespace block_bits;

// The masks a builder works from, bit i for byte p + i: the classifier's, with all ASCII
// whitespace in one mask (the rules tell no CR or LF apart).
struct R50kMasks {
  uint64_t letter;
  uint64_t digit;
  uint64_t space;  // 0x20 alone
  uint64_t ws;     // ASCII whitespace: 0x09-0x0D and 0x20
  uint64_t non_ascii;
  uint64_t apostrophe;
};

// What the character that ends right before the block says about the block's first bytes.
struct CarryIn {
  uint64_t space = 0;  // the byte 0x20
  uint64_t ws = 0;
  uint64_t letter = 0;
  uint64_t number = 0;
  uint64_t other = 0;
  uint64_t overhang = 0;  // leading bytes of the block that belong to that character
};

// The character before the block is multi-byte (or the bytes before p are not valid UTF-8).
[[gnu::noinline]] CarryIn carry_in_multibyte(const uint8_t* text, size_t p) {
  CarryIn c;
  const size_t i = char_start_before(text, p);
  // The block has at least kBuilderReach bytes, so the (at most 4) bytes from i are in the text.
  const Utf8Char ch = decode_utf8_char_unchecked(text + i);
  switch (CharClass(coarse_class(coarse_classes(), ch.code_point))) {
    case kLetter:
      c.letter = 1;
      break;
    case kNumber:
      c.number = 1;
      break;
    case kSpace:
      c.ws = 1;
      break;
    default:
      c.other = 1;
      break;
  }
  if (i + ch.length > p) c.overhang = bits_below(unsigned(i + ch.length - p));
  return c;
}

inline CarryIn carry_in(const uint8_t* text, size_t p) {
  CarryIn c;
  if (p == 0) return c;
  const uint8_t b = text[p - 1];
  if (b >= 0x80) return carry_in_multibyte(text, p);
  c.space = b == ' ';
  c.ws = ascii_space(b);
  c.letter = ascii_letter(b);
  c.number = ascii_digit(b);
  c.other = !(c.ws | c.letter | c.number);
  return c;
}

// An apostrophe that starts a pretoken takes s, d, m or t, or ll, re or ve, after it (lower case
// only); the byte after the contraction starts the next pretoken. Apostrophes too close to the
// block end for that make the rest of the block undecided.
VORNALITH_TARGET_BMI inline void apply_contractions(const uint8_t* text, size_t p,
                                                    uint64_t apostrophes, uint64_t& starts,
                                                    uint64_t& undecided) {
  for (; apostrophes != 0; apostrophes &= apostrophes - 1) {
    const unsigned z = lowest_bit(apostrophes);
    if (z > kLastContractionBit) {
      undecided |= bits_from(z);
      return;
    }
    const uint8_t d = text[p + z + 1];
    if (contraction_letter(d)) {
      starts = (starts & ~bit(z + 1)) | bit(z + 2);
    } else if (contraction_pair(d, text[p + z + 2])) {
      starts = (starts & ~bit(z + 1)) | bit(z + 3);
    }
  }
}

// A block with a byte 0x80-0xFF: its characters are walked one by one (not byte by byte) to put
// each multi-byte character's bytes in its class. Whitespace characters that the block edge cuts,
// four-byte ones and bytes that start no character are undecided, with their neighbours.
// Flattened: the character decoding inlines into the walk (carry_in_multibyte stays apart).
[[gnu::flatten]] VORNALITH_TARGET_BMI BlockBoundaries block_mask_non_ascii(const uint8_t* text,
                                                                           size_t p,
                                                                           const R50kMasks& m) {
  const CarryIn ci = carry_in(text, p);
  const uint8_t* classes = coarse_classes();
  uint64_t nl = 0, nn = 0, no = 0, nw = 0;  // multi-byte letters, numbers, others, whitespace
  WideWhiteSpace wide;                      // the whitespace characters that end in the block
  uint64_t stray = 0, tail = 0;
  walk_block_chars(
      text, p, m.non_ascii & ~ci.overhang, [&](unsigned z) { stray |= bit(z); },
      [&](unsigned z, uint8_t lead, const Utf8Char& ch, uint64_t span) {
        switch (CharClass(coarse_class(classes, ch.code_point))) {
          case kLetter:
            nl |= span;
            break;
          case kNumber:
            nn |= span;
            break;
          case kSpace:
            nw |= span;
            wide.add(z, lead, ch.length, span, stray);
            break;
          default:
            no |= span;
            break;
        }
        tail |= span & ~bit(z);
      });

  const uint64_t ov = ci.overhang;
  const uint64_t letters = m.letter | nl | (ci.letter ? ov : 0);
  const uint64_t numbers = m.digit | nn | (ci.number ? ov : 0);
  const uint64_t others = ~(m.letter | m.digit | m.ws | m.non_ascii) | no | (ci.other ? ov : 0);
  const uint64_t ws_all = m.ws | nw | (ci.ws ? ov : 0);
  if (ci.ws) stray |= ov;

  uint64_t starts =
      ~ws_all & ~(tail | ov | after(m.space, ci.space) | (letters & after(letters, ci.letter)) |
                  (numbers & after(numbers, ci.number)) | (others & after(others, ci.other)));

  // The last whitespace character before a non-whitespace one, at its first byte.
  const uint64_t not_ws = ~ws_all;
  uint64_t last_ws = (m.ws & (not_ws >> 1)) | wide.before(not_ws);
  const uint64_t ends_at_edge = wide.at_end() | (m.ws & bit(kLastBit));
  if (ends_at_edge != 0) {
    if (whitespace_at(text, p + kBlockBytes, false)) {
      last_ws &= ~ends_at_edge;
    } else {
      last_ws |= ends_at_edge;
    }
  }

  uint64_t undecided = stray | (stray << 1) | (stray >> 1);
  starts |= (m.ws | wide.first2 | wide.first3) & ~(after(ws_all, ci.ws) & ~last_ws);
  apply_contractions(text, p, m.apostrophe & starts & ~undecided, starts, undecided);
  return {starts & ~undecided, undecided};
}

// An ASCII block: a fixed sequence of mask operations, plus a step per starting apostrophe.
VORNALITH_TARGET_BMI inline BlockBoundaries block_mask_ascii(const uint8_t* text, size_t p,
                                                             const R50kMasks& m) {
  const CarryIn ci = carry_in(text, p);
  const uint64_t other = ~(m.ws | m.letter | m.digit);
  const uint64_t cont = (m.letter & after(m.letter, ci.letter)) |
                        (m.digit & after(m.digit, ci.number)) | (other & after(other, ci.other)) |
                        after(m.space, ci.space);
  uint64_t starts = ~(m.ws | cont);
  uint64_t last_ws = m.ws & (~m.ws >> 1);
  if ((m.ws >> kLastBit) != 0 && !whitespace_at(text, p + kBlockBytes, false)) {
    last_ws |= bit(kLastBit);
  }
  starts |= m.ws & ~(after(m.ws, ci.ws) & ~last_ws);
  uint64_t undecided = 0;
  apply_contractions(text, p, m.apostrophe & starts, starts, undecided);
  return {starts & ~undecided, undecided};
}

VORNALITH_TARGET_BMI inline BlockBoundaries block_from_masks(const uint8_t* text, size_t p,
                                                             const R50kMasks& m) {
  return m.non_ascii != 0 ? block_mask_non_ascii(text, p, m) : block_mask_ascii(text, p, m);
}

VORNALITH_TARGET_AVX2 BlockBoundaries block_mask_avx2(const uint8_t* text, size_t len, size_t p) {
  if (len < p + kBuilderReach) return kUndecidedBlock;
  const BlockClassMasks c = classify_block_avx2(text, p);
  return block_from_masks(
      text, p,
      {c.letter, c.digit, c.space, c.space | c.other_ws | c.newline, c.non_ascii, c.apostrophe});
}

VORNALITH_TARGET_AVX512 BlockBoundaries block_mask_avx512(const uint8_t* text, size_t len,
                                                          size_t p) {
  if (len < p + kBuilderReach) return kUndecidedBlock;
  // The classifier's byte tests without its split of CR and LF from the other whitespace, which
  // the rules do not need: measurably faster than classify_block_avx512 here.
  namespace bc = byte_class;
  using detail::equal_to_avx512;
  using detail::in_range_avx512;
  const __m512i v = _mm512_loadu_si512(text + p);
  R50kMasks m;
  m.letter = in_range_avx512(_mm512_or_si512(v, _mm512_set1_epi8(char(bc::kCaseBit))),
                             bc::kLetterFirst, bc::kLetterSpan);
  m.digit = in_range_avx512(v, bc::kDigitFirst, bc::kDigitSpan);
  m.space = equal_to_avx512(v, bc::kSpace);
  m.ws = in_range_avx512(v, bc::kAsciiWsFirst, bc::kAsciiWsSpan) | m.space;
  m.non_ascii = _mm512_movepi8_mask(v);
  m.apostrophe = equal_to_avx512(v, bc::kApostrophe);
  return block_from_masks(text, p, m);
}

}  // namespace

BlockBoundaries R50k::block_avx2(const uint8_t* text, size_t len, size_t block) {
  return block_mask_avx2(text, len, block);
}

BlockBoundaries R50k::block_avx512(const uint8_t* text, size_t len, size_t block) {
  return block_mask_avx512(text, len, block);
}

bool r50k_block_path() {
  return vector_bundle();
}

ChunkFill chunk_fill_r50k(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<R50k>(path, hash);
}

bool next_pretoken_r50k(FastPretokenIter& it, const uint8_t* text, size_t len, PretokenSpan& out) {
  return avx512_bundle() ? next_pretoken<R50k, BlockIsa::Avx512>(it, text, len, out)
                         : next_pretoken<R50k, BlockIsa::Avx2>(it, text, len, out);
}

}  // namespace vornalith
