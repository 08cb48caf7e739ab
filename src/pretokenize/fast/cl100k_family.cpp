#include "pretokenize/fast/cl100k_family.h"

#include <algorithm>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/unicode.h"

namespace vornalith {

namespace {

enum CharClass : uint8_t {
  kLetter = kCoarseLetter,
  kNumber = kCoarseNumber,
  kWhite = kCoarseWhiteSpace,
  kOther = kCoarseOther,
};

// How a kind sorts non-ASCII characters into the four classes of its rules (ASCII bytes are sorted
// by value, alike for every kind): COARSE_CLASSES as they are, or MARK_CLASSES with the marks
// among the letters and punctuation, symbols and other characters as class other.
template <WordChars kWords>
struct Classes;

// code() is the table's code of a code point, below kCodes; of_code() the class of a code.
template <>
struct Classes<WordChars::Letters> {
  static constexpr size_t kCodes = 4;  // 2-bit COARSE_CLASSES codes
  static const uint8_t* table() { return coarse_classes(); }
  static uint8_t code(const uint8_t* table, uint32_t cp) { return coarse_class(table, cp); }
  static constexpr CharClass of_code(uint8_t code) { return CharClass(code); }
  static CharClass of(const uint8_t* table, uint32_t cp) { return of_code(code(table, cp)); }
};

template <>
struct Classes<WordChars::LettersAndMarks> {
  static constexpr size_t kCodes = kMarkOther + 1;  // the MARK_CLASSES codes in use
  // MARK_CLASSES codes 0-2 are letter, number and White_Space as in COARSE_CLASSES.
  static_assert(kMarkLetter == kLetter && kMarkNumber == kNumber && kMarkWhiteSpace == kWhite);
  static const uint8_t* table() { return mark_classes(); }
  static uint8_t code(const uint8_t* table, uint32_t cp) {
    return std::min(mark_class(table, cp), kMarkOther);  // no code above is in use
  }
  static constexpr CharClass of_code(uint8_t code) {
    return code == kMarkMark ? kLetter : code < kOther ? CharClass(code) : kOther;
  }
  static CharClass of(const uint8_t* table, uint32_t cp) { return of_code(mark_class(table, cp)); }
};

// A number pretoken of kinds 4 and 1 holds at most this many number characters.
constexpr int kNumberGroup = 3;

// ---------------------------------------------------------------------------------------------
// The scalar matcher. Classes come from the byte for ASCII and from the kind's table otherwise;
// the rules, in order of precedence: contraction, letter (with its prefix character), digit,
// punctuation (with its newline tail), newline, whitespace, and for kind 1 the trailing whitespace
// rule before the newline rule.

template <WordChars kWords, bool kDigitGroups, bool kTrailingRunWhole>
class Scanner {
 public:
  Scanner(const uint8_t* text, size_t len)
      : text_(text), len_(len), classes_(Classes<kWords>::table()) {}

  size_t match(size_t pos) const {
    const uint8_t c = text_[pos];
    if (ascii_letter(c)) return letter_run(pos + 1);
    size_t width;
    if (c == ' ') {
      if (pos + 1 == len_) return len_;
      const uint8_t d = text_[pos + 1];
      if (ascii_letter(d)) return letter_run(pos + 2);
      if (d >= 0x80) {
        switch (class_at(pos + 1, width)) {
          case kLetter:
            return letter_run(pos + 1 + width);
          case kNumber:
            return pos + 1;  // the number starts its own pretoken
          case kWhite:
            return whitespace_run(pos);
          default:  // the optional space of a punctuation run
            return punct_run(pos + 1 + width);
        }
      }
      if (ascii_digit(d)) return pos + 1;
      if (ascii_space(d)) return whitespace_run(pos);
      return punct_run(pos + 2);
    }
    if (c >= 0x80) {
      const CharClass cls = class_at(pos, width);
      const size_t q = pos + width;
      if (cls == kLetter) return letter_run(q);
      if (cls == kNumber) return number(q);
      size_t next;  // whitespace and punctuation may be a word's one-character prefix
      if (q < len_ && letter_at(q, next)) return letter_run(q + next);
      return cls == kWhite ? whitespace_run(pos) : punct_run(q);
    }
    if (ascii_digit(c)) return number(pos + 1);
    if (ascii_newline(c)) return whitespace_run(pos);  // a newline is never a prefix
    if (c == '\'') {
      // A contraction: 's, 't, 'd, 'm, 'll, 're, 've in any case, U+017F as s.
      if (const size_t n = folded_contraction_length(text_, len_, pos)) return pos + n;
    }
    // TAB, VT, FF and every other ASCII byte (an apostrophe of no contraction included) may be
    // the prefix of a word.
    if (pos + 1 < len_ && letter_at(pos + 1, width)) return letter_run(pos + 1 + width);
    return ascii_space(c) ? whitespace_run(pos) : punct_run(pos + 1);
  }

 private:
  // The class and width of the non-ASCII character at q.
  CharClass class_at(size_t q, size_t& width) const {
    const Utf8Char c = char_at(text_, len_, q);
    width = c.length;
    return Classes<kWords>::of(classes_, c.code_point);
  }

  // Whether the character at q (< len) is of class letter, and its width.
  bool letter_at(size_t q, size_t& width) const {
    const uint8_t b = text_[q];
    if (b < 0x80) {
      width = 1;
      return ascii_letter(b);
    }
    return class_at(q, width) == kLetter;
  }

  size_t letter_run(size_t q) const {
    for (;;) {
      if (!skip_ascii_letters(text_, len_, q)) return q;
      size_t width;
      if (class_at(q, width) != kLetter) return q;
      q += width;
    }
  }

  // The run of other-class characters from q, then its newline tail (CR and LF bytes only).
  size_t punct_run(size_t q) const {
    while (q < len_) {
      const uint8_t b = text_[q];
      if (b < 0x80) {
        if (!ascii_other(b)) break;
        ++q;
        continue;
      }
      size_t width;
      if (class_at(q, width) != kOther) break;
      q += width;
    }
    while (q < len_ && ascii_newline(text_[q])) ++q;
    return q;
  }

  // The newline and whitespace rules in one pass over the whitespace run from p: the cut falls
  // after the run's last CR or LF, else before its last character when a non-whitespace character
  // follows and the run has two or more. A run that reaches the end of the text is whole for
  // kind 1.
  size_t whitespace_run(size_t p) const {
    size_t q = p, last_start = p, newline_end = 0, chars = 0;
    while (q < len_) {
      const uint8_t b = text_[q];
      size_t width = 1;
      if (b < 0x80) {
        if (!ascii_space(b)) break;
        if (ascii_newline(b)) newline_end = q + 1;
      } else if (class_at(q, width) != kWhite) {
        break;
      }
      last_start = q;
      q += width;
      ++chars;
    }
    if (kTrailingRunWhole && q == len_) return len_;
    if (newline_end != 0) return newline_end;
    if (q < len_ && chars >= 2) return last_start;
    return q;
  }

  // The number pretoken whose first character ends at q.
  size_t number(size_t q) const {
    if constexpr (kDigitGroups) {
      for (int k = 1; k < kNumberGroup && q < len_; ++k) {
        const uint8_t b = text_[q];
        if (ascii_digit(b)) {
          ++q;
          continue;
        }
        size_t width;
        if (b < 0x80 || class_at(q, width) != kNumber) break;
        q += width;
      }
    }
    return q;
  }

  const uint8_t* text_;
  size_t len_;
  const uint8_t* classes_;
};

}  // namespace

template <WordChars kWords, bool kDigitGroups, bool kTrailingRunWhole>
size_t Cl100kFamily<kWords, kDigitGroups, kTrailingRunWhole>::scalar_match(const uint8_t* text,
                                                                           size_t len, size_t pos) {
  return Scanner<kWords, kDigitGroups, kTrailingRunWhole>(text, len).match(pos);
}

// ---------------------------------------------------------------------------------------------
// Block builders. Starts follow from the classes of a byte's neighbours, one or two characters
// back; the rules that look further are settled with run arithmetic on the masks (newline tails
// after punctuation, the cut of a whitespace run after its last CR or LF or before its last
// character, digit runs in threes, contractions). What the block, the two characters before it
// and the character after it do not settle is left undecided: whitespace runs, newline tails and
// digit runs that go on past either block edge, contractions near the end, non-ASCII numbers and
// whitespace characters split by the block edge, and bytes that begin no character. ASCII blocks
// after ASCII bytes are alike for every kind; only the character walk and the carry-in of the
// other blocks read the kind's class table.

namespace {

using namespace block_bits;

// An apostrophe followed by a byte 0x80-0xFF may begin the contraction 'ſ: it and the two bytes
// after it go to the scalar matcher.
constexpr uint64_t kApostropheAndNextTwo = 0b111;

// `x` where `flag` (0 or 1) is set, else 0.
inline uint64_t when(uint64_t flag, uint64_t x) {
  return x & (0 - flag);
}

// What the characters before the block say about its first bytes. The class flags are 0 or 1.
struct CarryIn {
  uint64_t letter = 0, number = 0, white = 0, other = 0;  // the character before the block
  uint64_t space = 0;                                     // it is the byte 0x20
  uint64_t other_ws = 0;  // it is whitespace other than 0x20, LF and CR
  // The character before that one is 0x20 or of class other, at the bit of the first character
  // after the character before the block (bit 0, or the end of the overhang).
  uint64_t before_prev = 0;
  uint64_t overhang = 0;  // leading bytes of the block that belong to the character before it
};

// The multi-byte characters of the block, as byte sets.
struct CharSets {
  uint64_t letters = 0, others = 0, white = 0;  // every byte of a letter, other, whitespace char
  WideWhiteSpace wide;  // the whitespace characters that end inside the block
  CharShapes shapes;    // first bytes by character length; the other bytes, the overhang included
  uint64_t unsure = 0;  // positions left, with their neighbours, to the scalar matcher
};

[[gnu::always_inline]] inline void set_ascii_class(CarryIn& c, uint8_t x) {
  c.letter = ascii_letter(x);
  c.number = ascii_digit(x);
  c.white = ascii_space(x);
  c.other = !(c.letter | c.number | c.white);
  c.space = x == ' ';
  c.other_ws = c.white && !(x == ' ' || ascii_newline(x));
}

// Both bytes before the block are ASCII (or the block starts the text). Inlined into the AVX2 and
// AVX-512 builders: a call would cost more than the work.
[[gnu::always_inline]] inline CarryIn carry_in_ascii(const uint8_t* text, size_t b) {
  CarryIn c;
  if (b == 0) return c;
  set_ascii_class(c, text[b - 1]);
  if (b >= 2) c.before_prev = space_or_other(text[b - 2]);
  return c;
}

// One of the two bytes before the block is 0x80-0xFF. Decodes at most two characters backwards;
// the block has at least kBuilderReach bytes, so every in-place decode stays inside the text.
template <WordChars kWords>
[[gnu::noinline]] CarryIn carry_in_multibyte(const uint8_t* text, size_t b, uint64_t& unsure) {
  using K = Classes<kWords>;
  CarryIn c;
  const uint8_t* classes = K::table();
  const uint8_t x = text[b - 1];
  size_t first = b - 1, end = b;
  CharClass cls;
  if (x >= 0x80) {
    first = char_start_before(text, b);
    const Utf8Char ch = decode_utf8_char_unchecked(text + first);
    cls = K::of(classes, ch.code_point);
    end = first + ch.length;
  } else {
    cls = CharClass(ascii_coarse_class(x));
  }
  if (end > b) c.overhang = bits_below(unsigned(end - b));
  if (first > 0) {
    const uint8_t y = text[first - 1];
    bool flag;
    if (y < 0x80) {
      flag = space_or_other(y);
    } else {
      const Utf8Char ch = decode_utf8_char_unchecked(text + char_start_before(text, first));
      flag = K::of(classes, ch.code_point) == kOther;
    }
    c.before_prev = uint64_t(flag) << (end > b ? end - b : 0);
  }
  switch (cls) {
    case kLetter:
      c.letter = 1;
      break;
    case kNumber:
      c.number = 1;
      unsure |= c.overhang;
      break;
    case kWhite:
      c.white = 1;
      c.space = x == ' ';
      c.other_ws = !(x == ' ' || ascii_newline(x));
      unsure |= c.overhang;
      break;
    default:
      c.other = 1;
      break;
  }
  return c;
}

template <WordChars kWords>
inline CarryIn carry_in(const uint8_t* text, size_t b, uint64_t& unsure) {
  if (b == 0 || (text[b - 1] < 0x80 && (b == 1 || text[b - 2] < 0x80))) {
    return carry_in_ascii(text, b);
  }
  return carry_in_multibyte<kWords>(text, b, unsure);
}

// Files the multi-byte characters that begin in the block (at the bits of `walk`) by class. Each
// step files a character's bytes by its table code, without a switch on the class (which text of
// letters and marks would mispredict); the codes are sorted into classes after the walk. The walk
// fills local sets, copied into `cs` at the end, so that they stay in registers.
template <WordChars kWords>
VORNALITH_TARGET_BMI inline void walk_characters(const uint8_t* text, size_t b, uint64_t walk,
                                                 CharSets& cs) {
  using K = Classes<kWords>;
  const uint8_t* classes = K::table();
  uint64_t by_code[K::kCodes] = {};
  uint64_t stray = 0;
  uint64_t cut_white = 0;  // whitespace characters cut by the block end, or of four bytes
  CharShapes shapes;
  walk_block_chars(
      text, b, walk, [&](unsigned z) { stray |= bit(z); },
      [&](unsigned z, uint8_t lead, const Utf8Char& ch, uint64_t span) {
        const uint8_t code = K::code(classes, ch.code_point);
        by_code[code] |= span;
        if (K::of_code(code) == kWhite && WideWhiteSpace::cut(z, lead, ch.length)) {
          cut_white |= span;
        }
        shapes.add(z, ch.length, span);
      });
  uint64_t letters = 0, numbers = 0, others = 0, white = 0;
  for (uint8_t code = 0; code < K::kCodes; ++code) {
    switch (K::of_code(code)) {
      case kLetter:
        letters |= by_code[code];
        break;
      case kNumber:
        numbers |= by_code[code];
        break;
      case kOther:
        others |= by_code[code];
        break;
      default:
        white |= by_code[code];
        break;
    }
  }
  cs.letters = letters;
  cs.others = others;
  cs.white = white;
  // Where a number's group of three ends is the scalar matcher's to find.
  cs.unsure |= stray | numbers | cut_white;
  cs.wide.first2 = white & ~cut_white & shapes.lead2;
  cs.wide.first3 = white & ~cut_white & shapes.lead3;
  cs.shapes = shapes;
}

// The builder after the carry-in and the character walk, for ASCII blocks (empty character sets,
// folded away by inlining) and others.
[[gnu::always_inline]] VORNALITH_TARGET_BMI inline BlockBoundaries finish_block(
    const uint8_t* text, size_t b, bool digit_groups, const BlockClassMasks& m, const CarryIn& ci,
    const CharSets& cs) {
  const uint64_t ws = m.space | m.other_ws | m.newline;
  const uint64_t ov = ci.overhang;
  const uint64_t letters = m.letter | cs.letters | when(ci.letter, ov);
  const uint64_t others = ~(ws | m.letter | m.digit | m.non_ascii) | cs.others | when(ci.other, ov);
  const uint64_t white = ws | cs.white | when(ci.white, ov);
  const uint64_t no_start = cs.shapes.cont;  // bytes inside a character
  uint64_t undecided = cs.unsure | (cs.unsure << 1) | (cs.unsure >> 1);

  // Newline tails: the CR and LF bytes right after a character of class other belong to its
  // punctuation pretoken. Each seed begins its newline run, so one addition carries it to the
  // run's end.
  const uint64_t tail_seeds = after(others, ci.other) & m.newline;
  const uint64_t nl_tail = m.newline & ((m.newline + tail_seeds) ^ m.newline);
  const uint64_t ws_run = white & ~nl_tail;  // whitespace that forms whitespace pretokens
  const uint64_t ws_first = (ws & ws_run) | cs.wide.first2 | cs.wide.first3;

  // A newline tail or whitespace run that goes on past the block is the scalar matcher's: where
  // the pretokens in it end depends on what follows.
  bool next_white = false;
  if (((nl_tail | ws_run) >> kLastBit) != 0) {
    next_white = whitespace_at(text, b + kBlockBytes, (undecided >> kLastBit) != 0);
  }
  if (next_white) {
    if ((nl_tail >> kLastBit) != 0) undecided |= bit(kLastBit);
    if ((ws_run >> kLastBit) != 0) {
      if (ws_run == ~uint64_t(0)) return kUndecidedBlock;
      undecided |= bits_above(highest_bit(~ws_run));
    }
  }
  // Where the groups of three of a number fall depends on where it began: a digit run that goes
  // on from before the block or from an undecided position is undecided to its end.
  // (Most blocks of prose hold no digit: the branch skips the doubling steps for them.)
  const bool group_digits = digit_groups && m.digit != 0;
  if (group_digits) undecided |= extend_up(after(undecided, ci.number) & m.digit, m.digit);

  // A letter starts a pretoken unless it goes on a run of letters, or the character before it is
  // its prefix: whitespace other than CR and LF, or an other-class character that neither goes on
  // a punctuation run nor follows a space.
  const uint64_t spo_before = after(m.space | others, ci.space | ci.other);
  const uint64_t spo_two_before = cs.shapes.next_char(spo_before) | ci.before_prev;
  const uint64_t letter_starts =
      letters & ~no_start &
      ~after((white & ~m.newline) | letters, ci.space | ci.other_ws | ci.letter) &
      ~(after(others, ci.other) & ~spo_two_before);
  // An other-class character starts one unless it goes on a punctuation run or follows a space.
  const uint64_t other_starts = others & ~no_start & ~spo_before;
  const uint64_t digit_starts = group_digits ? digit_group_starts(m.digit) : m.digit;

  // Whitespace: the first character of a run, and the last one before a non-whitespace character,
  // which the run gives up. A run that holds CR or LF is cut right after the last of them
  // instead; what follows is cut as above.
  const uint64_t gaps = ~ws_run;
  uint64_t last_ws = (ws & ws_run & (gaps >> 1)) | cs.wide.before(gaps);
  if (!next_white) last_ws |= (ws & ws_run & bit(kLastBit)) | cs.wide.at_end();
  uint64_t ws_starts = ws_first & (~after(ws_run, ci.white) | last_ws);
  ws_starts = newline_runs(ws_starts, m.newline & ws_run & ~undecided, m.newline, ws_run, ws_first);

  uint64_t starts = letter_starts | other_starts | digit_starts | ws_starts;
  for (uint64_t ap = m.apostrophe & starts & ~undecided; ap != 0; ap &= ap - 1) {
    const unsigned z = lowest_bit(ap);
    if (z > kLastContractionBit) {
      undecided |= bits_from(z);
      break;
    }
    const uint8_t y = text[b + z + 1];
    if (y >= 0x80) {
      undecided |= kApostropheAndNextTwo << z;
      continue;
    }
    const uint8_t lower = y | 0x20;
    if (contraction_letter(lower)) {
      starts = (starts & ~bit(z + 1)) | bit(z + 2);
    } else if (contraction_pair(lower, text[b + z + 2] | 0x20)) {
      starts = (starts & ~bit(z + 1)) | bit(z + 3);
    }
  }
  return {starts & ~undecided, undecided};
}

// A block that holds or follows a byte 0x80-0xFF.
template <WordChars kWords>
[[gnu::noinline]] VORNALITH_TARGET_BMI BlockBoundaries
non_ascii_boundaries(const uint8_t* text, size_t b, bool digit_groups, const BlockClassMasks& m) {
  CharSets cs;
  const CarryIn ci = carry_in<kWords>(text, b, cs.unsure);
  walk_characters<kWords>(text, b, m.non_ascii & ~ci.overhang, cs);
  cs.shapes.cont |= ci.overhang;
  return finish_block(text, b, digit_groups, m, ci, cs);
}

VORNALITH_TARGET_BMI BlockBoundaries non_ascii_boundaries(const uint8_t* text, size_t b,
                                                          bool digit_groups, WordChars words,
                                                          const BlockClassMasks& m) {
  return words == WordChars::Letters
             ? non_ascii_boundaries<WordChars::Letters>(text, b, digit_groups, m)
             : non_ascii_boundaries<WordChars::LettersAndMarks>(text, b, digit_groups, m);
}

[[gnu::always_inline]] VORNALITH_TARGET_BMI inline BlockBoundaries boundaries_from_masks(
    const uint8_t* text, size_t b, bool digit_groups, WordChars words, const BlockClassMasks& m) {
  if (m.non_ascii != 0 || (b >= 1 && text[b - 1] >= 0x80) || (b >= 2 && text[b - 2] >= 0x80)) {
    return non_ascii_boundaries(text, b, digit_groups, words, m);
  }
  return finish_block(text, b, digit_groups, m, carry_in_ascii(text, b), CharSets{});
}

}  // namespace

namespace cl100k {

VORNALITH_TARGET_AVX2 BlockBoundaries block_mask_avx2(const uint8_t* text, size_t len, size_t block,
                                                      bool digit_groups, WordChars words) {
  if (len < block + kBuilderReach) return kUndecidedBlock;
  return boundaries_from_masks(text, block, digit_groups, words, classify_block_avx2(text, block));
}

VORNALITH_TARGET_AVX512 BlockBoundaries block_mask_avx512(const uint8_t* text, size_t len,
                                                          size_t block, bool digit_groups,
                                                          WordChars words) {
  if (len < block + kBuilderReach) return kUndecidedBlock;
  return boundaries_from_masks(text, block, digit_groups, words,
                               classify_block_avx512(text, block));
}

VORNALITH_TARGET_BMI BlockBoundaries block_mask_non_ascii(const uint8_t* text, size_t len,
                                                          size_t block, bool digit_groups,
                                                          const BlockClassMasks& masks,
                                                          WordChars words) {
  if (len < block + kBuilderReach) return kUndecidedBlock;
  return non_ascii_boundaries(text, block, digit_groups, words, masks);
}

}  // namespace cl100k

template struct Cl100kFamily<WordChars::Letters, true, false>;
template struct Cl100kFamily<WordChars::Letters, false, false>;
template struct Cl100kFamily<WordChars::Letters, true, true>;
template struct Cl100kFamily<WordChars::LettersAndMarks, false, false>;

ChunkFill chunk_fill_cl100k(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<Cl100k>(path, hash);
}
ChunkFill chunk_fill_cl100k_single_digit(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<Cl100kSingleDigit>(path, hash);
}
ChunkFill chunk_fill_cl100k_single_newline(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<Cl100kSingleNewline>(path, hash);
}
ChunkFill chunk_fill_cl100k_marks(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<Cl100kMarks>(path, hash);
}

}  // namespace vornalith
