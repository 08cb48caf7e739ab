#include "pretokenize/fast/o200k_family.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/unicode.h"

namespace vornalith {

namespace {

// ---------------------------------------------------------------------------------------------
// Character groups: the CASE_CLASSES codes, ASCII bytes sorted into the same codes by value.

constexpr uint8_t kUpper = kCaseUpperOrTitle;
constexpr uint8_t kLower = kCaseLower;
constexpr uint8_t kCaseless = kCaseModifierOrOtherLetter;  // Lm, Lo: count as upper and as lower
constexpr uint8_t kMark = kCaseMark;                       // also counts as upper and as lower
constexpr uint8_t kNumber = kCaseNumber;
constexpr uint8_t kWhite = kCaseWhiteSpace;
constexpr uint8_t kOther = kCaseOther;

constexpr bool ascii_upper(uint8_t b) {
  return uint8_t(b - 'A') <= 25;
}

constexpr std::array<uint8_t, 128> kAsciiGroup = [] {
  std::array<uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b) {
    const auto c = uint8_t(b);
    t[b] = ascii_upper(c)    ? kUpper
           : ascii_letter(c) ? kLower
           : ascii_digit(c)  ? kNumber
           : ascii_space(c)  ? kWhite
                             : kOther;
  }
  return t;
}();

// Upper, lower, caseless letters and marks: what a word is made of.
inline bool letter_like(uint8_t group) {
  return group <= kMark;
}

inline uint8_t case_group(uint32_t cp) {
  return std::min(case_class(case_classes(), cp), kOther);
}

// The bytes of the "[\r\n/]*" tail of a punctuation pretoken.
inline bool tail_byte(uint8_t b) {
  return b == '\n' || b == '\r' || b == '/';
}

// ---------------------------------------------------------------------------------------------
// Scalar matcher: one forward pass, no backtracking.

// No ambiguous character (caseless letter or mark) taken before the first lower-case letter.
constexpr size_t kNoAmbiguousEnd = 0;

template <bool kSingleDigit>
class Scanner {
 public:
  Scanner(const uint8_t* text, size_t len) : text_(text), len_(len) {}

  size_t match(size_t pos) const {
    const uint8_t b = text_[pos];
    size_t e0;
    const uint8_t g0 = group_at(pos, e0);
    switch (g0) {
      case kUpper:
        return with_suffix(letter_run(e0, false, kNoAmbiguousEnd));
      case kLower:
        return with_suffix(letter_run(e0, true, kNoAmbiguousEnd));
      case kCaseless:
      case kMark:
        return with_suffix(letter_run(e0, false, e0));
      case kNumber:
        return number_run(e0);
      default:
        break;
    }
    // White space or other: a prefix when a letter-like character follows, except CR and LF.
    if (ascii_newline(b)) return whitespace_run(pos);
    if (e0 >= len_) return e0;
    size_t e1;
    const uint8_t g1 = group_at(e0, e1);
    if (letter_like(g1)) return with_suffix(after_first_letter(g1, e1));
    if (g0 == kOther) return punct_run(e0);
    if (b == ' ') {
      if (g1 == kNumber) return e0;
      if (g1 == kOther) return punct_run(e1);  // " ?[^\s\p{L}\p{N}]+"
    }
    return whitespace_run(pos);
  }

 private:
  // The group of the character at q (< len) and its end.
  uint8_t group_at(size_t q, size_t& end) const {
    const uint8_t b = text_[q];
    if (b < 0x80) {
      end = q + 1;
      return kAsciiGroup[b];
    }
    const Utf8Char c = char_at(text_, len_, q);
    end = q + c.length;
    return case_group(c.code_point);
  }

  size_t after_first_letter(uint8_t group, size_t end) const {
    if (group == kUpper) return letter_run(end, false, kNoAmbiguousEnd);
    if (group == kLower) return letter_run(end, true, kNoAmbiguousEnd);
    return letter_run(end, false, end);
  }

  // ASCII lower-case letters from q, eight at a time while eight ASCII bytes remain.
  size_t lower_run(size_t q) const {
    for (; q + 8 <= len_; q += 8) {
      const uint64_t w = load_word(text_ + q);
      const uint64_t from_a = w + 0x1F1F1F1F1F1F1F1Full;  // top bit: byte >= 'a'
      const uint64_t past_z = w + 0x0505050505050505ull;  // top bit: byte > 'z'
      // A byte 0x80-0xFF stops the run; flags above it may be wrong, the lowest one is not.
      const uint64_t stop = (~(from_a & ~past_z) | w) & kWordTopBits;
      if (stop) return q + (__builtin_ctzll(stop) >> 3);
    }
    while (q < len_ && uint8_t(text_[q] - 'a') <= 25) ++q;
    return q;
  }

  // Letters and marks split by case. Leftmost-first matching gives: upper-case and ambiguous
  // characters, then, once a lower-case letter has come, lower-case and ambiguous ones up to the
  // next upper-case letter; without any lower-case letter the run ends after its last ambiguous
  // character (the upper-case letters after it begin the next pretoken), or is taken whole.
  size_t letter_run(size_t q, bool seen_lower, size_t ambiguous_end) const {
    for (;;) {
      if (seen_lower) q = lower_run(q);
      if (q >= len_) break;
      size_t e;
      const uint8_t g = group_at(q, e);
      if (g == kLower) {
        seen_lower = true;
      } else if (g == kUpper) {
        if (seen_lower) break;
      } else if (g == kCaseless || g == kMark) {
        if (!seen_lower) ambiguous_end = e;
      } else {
        break;
      }
      q = e;
    }
    return seen_lower || ambiguous_end == kNoAmbiguousEnd ? q : ambiguous_end;
  }

  // The contraction suffix right after a word (kind 6): 's 't 'm 'd 'll 're 've in either case.
  size_t with_suffix(size_t e) const {
    if constexpr (kSingleDigit) {
      return e;
    } else {
      if (e >= len_ || text_[e] != '\'') return e;
      return e + folded_contraction_length(text_, len_, e);
    }
  }

  // Up to three number characters (kind 6), or the first alone (kind 7).
  size_t number_run(size_t q) const {
    if constexpr (kSingleDigit) {
      return q;
    } else {
      constexpr int kMoreNumbers = 2;  // \p{N}{1,3}
      for (int k = 0; k < kMoreNumbers && q < len_; ++k) {
        size_t e;
        if (group_at(q, e) != kNumber) break;
        q = e;
      }
      return q;
    }
  }

  // Punctuation, symbols, other characters and marks, then the CR, LF and slash bytes after them.
  size_t punct_run(size_t q) const {
    while (q < len_) {
      const uint8_t b = text_[q];
      if (b < 0x80) {
        if (kAsciiGroup[b] != kOther) break;
        ++q;
        continue;
      }
      size_t e;
      const uint8_t g = group_at(q, e);
      if (g != kOther && g != kMark) break;
      q = e;
    }
    while (q < len_ && tail_byte(text_[q])) ++q;
    return q;
  }

  // \s*[\r\n]+|\s+(?!\S)|\s+ from p: up to the last newline of the run; else the whole run at the
  // end of the text; else all but the run's last character (which goes to the next pretoken) when
  // it has two or more.
  size_t whitespace_run(size_t p) const {
    size_t q = p, last_start = p, count = 0;
    size_t newline_end = 0;  // none: an end is never 0
    while (q < len_) {
      size_t e;
      if (group_at(q, e) != kWhite) break;
      if (ascii_newline(text_[q])) newline_end = e;
      last_start = q;
      q = e;
      ++count;
    }
    if (newline_end != 0) return newline_end;
    if (q == len_ || count < 2) return q;
    return last_start;
  }

  const uint8_t* text_;
  size_t len_;
};

// ---------------------------------------------------------------------------------------------
// Block builders. A block's starts follow from the classes of each byte and its neighbours, as
// mask arithmetic over all 64 positions at once. The rules that look further are settled from the
// block's surroundings where that is cheap: the two bytes before the block (and, before a run of
// CR, LF and slash bytes, up to ten of them and the character in front), and the character after
// it. What stays open is left undecided for the scalar matcher: marks and non-ASCII numbers with
// their neighbours, an upper-case letter right after a caseless one, white space that goes on past
// the block, contractions near the block edges, digit runs that began earlier.

using namespace block_bits;

// Below this bit the letters before an apostrophe may reach back before the block.
constexpr unsigned kFirstContractionBit = 3;
// A run of CR, LF and slash bytes is followed back at most this far; longer ones stay undecided.
constexpr size_t kTailLookBack = 10;
constexpr uint8_t kUpperFirst = 'A';
constexpr uint8_t kUpperSpan = 26;
constexpr uint8_t kSlash = '/';

// The scan result for a run of CR, LF and slash bytes before a position.
enum TailScan : uint8_t { kNotTail = 0, kInTail = 1, kTailUnknown = 2 };

// Bit i set when byte i - 2 is in x; bit 1 from c1 (the byte before the block), bit 0 from c2.
inline uint64_t after2(uint64_t x, uint64_t c1, uint64_t c2) {
  return (x << 2) | (c1 << 1) | c2;
}

// The byte classes of a block that the builders work from, bit i for byte pos + i: the
// classifier's seven and two more.
struct O200kMasks : BlockClassMasks {
  uint64_t upper;  // A-Z
  uint64_t slash;  // 0x2F
};

// What the bytes before a block say about its first bytes. Flags are 0 or 1 and stand for the
// character that ends right before the block.
struct O200kCarryIn {
  uint64_t prev_letter = 0;
  uint64_t prev_upper = 0;     // upper or title case
  uint64_t prev_caseless = 0;  // Lm, Lo
  uint64_t prev_space = 0;     // 0x20
  uint64_t prev_other_ws = 0;  // White_Space other than 0x20, CR and LF
  uint64_t prev_punct = 0;     // no letter, number or white space, and not in a tail
  uint64_t prev_ws = 0;        // White_Space outside a tail
  uint64_t prev_digit = 0;     // a number character
  // The character two back is a space, or punctuation outside a tail: a punctuation character
  // just before the block then does not begin its pretoken. Bit 0, or, when the character before
  // the block reaches into it, the bit right after that character.
  uint64_t prefix_context = 0;
  uint64_t prefix_context_at = 0;
  bool in_punct_tail = false;    // the byte before the block is in a "[\r\n/]*" tail
  bool unsettled_start = false;  // the bytes before do not settle the block's first positions
};

// Whether byte q - 1 (one of CR, LF, slash) lies in the tail of a punctuation pretoken. The run of
// CR, LF and slash bytes that ends there is followed back at most ten bytes. Inside the run the
// first slash begins a punctuation pretoken (unless punctuation in front of the run already has
// one going) and everything after a slash that a newline follows is its tail; a mark in front of a
// run that begins with a newline may belong to a word or to punctuation, so that case stays open.
[[gnu::noinline]] TailScan scan_back_suffix_run(const uint8_t* text, size_t len, size_t q) {
  size_t d = q - 1;
  while (d > 0 && q - d < kTailLookBack && tail_byte(text[d - 1])) --d;
  if (q - d == kTailLookBack) return kTailUnknown;
  if (d > 0 && ascii_newline(text[d])) {
    const uint8_t x = text[d - 1];
    if (x < 0x80) {
      if (ascii_other(x)) return kInTail;
    } else {
      const uint8_t g = case_group(char_at(text, len, char_start_before(text, d)).code_point);
      if (g == kOther) return kInTail;
      if (g == kMark) return kTailUnknown;
    }
  }
  for (size_t k = d; k + 1 < q; ++k) {
    if (text[k] == kSlash && ascii_newline(text[k + 1])) return kInTail;
  }
  return kNotTail;
}

// The carry-in when the byte before the block is CR, LF or a slash.
[[gnu::noinline]] O200kCarryIn carry_in_o200k(const uint8_t* text, size_t len, size_t block) {
  O200kCarryIn c;
  const TailScan s = scan_back_suffix_run(text, len, block);
  if (s == kInTail) {
    c.in_punct_tail = true;
    return c;
  }
  if (s == kTailUnknown) {
    c.unsettled_start = true;
    return c;
  }
  const uint8_t p1 = text[block - 1];
  c.prev_punct = p1 == kSlash;
  c.prev_ws = ascii_newline(p1);
  if (block >= 2) {
    const uint8_t p2 = text[block - 2];
    if (p2 >= 0x80) {
      c = {};
      c.unsettled_start = true;
      return c;
    }
    c.prefix_context = space_or_other(p2);
  }
  return c;
}

// The carry-in from two ASCII bytes before the block, the first not CR, LF or a slash.
inline O200kCarryIn carry_in_ascii(const uint8_t* text, size_t len, size_t block) {
  O200kCarryIn c;
  const uint8_t p1 = text[block - 1];
  c.prev_letter = ascii_letter(p1);
  c.prev_upper = ascii_upper(p1);
  c.prev_digit = ascii_digit(p1);
  c.prev_space = p1 == ' ';
  c.prev_ws = ascii_space(p1);
  c.prev_other_ws = c.prev_ws && !c.prev_space;
  c.prev_punct = ascii_other(p1);
  if (block >= 2) {
    const uint8_t p2 = text[block - 2];
    if (p2 == kSlash) {
      const TailScan r = scan_back_suffix_run(text, len, block - 1);
      c.prefix_context = r == kNotTail;
      c.unsettled_start = r == kTailUnknown;
    } else {
      c.prefix_context = space_or_other(p2);
    }
  }
  return c;
}

// The block's leading CR, LF and slash bytes and the byte after them (at least bits 0 and 1),
// when the bytes before the block do not tell whether they continue a tail.
inline uint64_t unsettled_bits(uint64_t tail_class) {
  const unsigned lead = ~tail_class ? unsigned(__builtin_ctzll(~tail_class)) : kBlockBytes;
  return engine::bits_below(std::max(lead, 1u) + 1);
}

// Adds the run of `ws` that ends at bit 63 to `undecided` when the character after the block is
// White_Space too: that run's pretokens depend on how far it goes. Returns whether the character
// after the block is no White_Space, as far as the block's starts need it.
[[gnu::always_inline]] inline bool settle_block_end(const uint8_t* text, size_t pos, uint64_t ws,
                                                    uint64_t& undecided, bool& whole_block) {
  whole_block = false;
  if ((ws >> kLastBit) == 0) return false;
  if (!whitespace_at(text, pos + kBlockBytes, (undecided >> kLastBit) != 0)) return true;
  if (~ws == 0) {
    whole_block = true;
  } else {
    undecided |= bits_above(highest_bit(~ws));
  }
  return false;
}

// Kind 6: an apostrophe that begins a pretoken right after a letter takes a suffix ('s 't 'm 'd,
// 'll 're 've, either case) into the word, and the byte after the suffix begins the next pretoken.
// Apostrophes whose suffix or whose preceding letters reach past the block edges, or whose
// preceding letters may themselves be a suffix, are left undecided.
VORNALITH_TARGET_BMI void apply_contractions(const uint8_t* text, size_t pos, uint64_t candidates,
                                             uint64_t& starts, uint64_t& undecided) {
  constexpr uint64_t kThree = 7;  // the apostrophe and the two bytes after it
  unsigned last_end = kBlockBytes;
  for (; candidates != 0; candidates &= candidates - 1) {
    const unsigned z = engine::lowest_bit(candidates);
    if (z < kFirstContractionBit) {
      undecided |= kThree << z;
      continue;
    }
    if (z > kLastContractionBit) {
      undecided |= engine::bits_from(z);
      return;
    }
    if (z == last_end) continue;  // right after a suffix taken here: it begins a pretoken
    const uint8_t* t = text + pos + z;
    const uint8_t b1 = uint8_t(t[-1] | 0x20), b2 = uint8_t(t[-2] | 0x20);
    const bool after_suffix = (t[-2] == '\'' && contraction_letter(b1)) ||
                              (t[-3] == '\'' && (contraction_pair(b2, b1) ||
                                                 (t[-2] == kLongSLead && t[-1] == kLongSTail)));
    if (after_suffix || t[1] >= 0x80) {
      undecided |= kThree << z;
      continue;
    }
    const uint8_t x = uint8_t(t[1] | 0x20), y = uint8_t(t[2] | 0x20);
    unsigned k = 0;
    if (contraction_letter(x)) {
      k = 2;
    } else if (contraction_pair(x, y)) {
      k = 3;
    }
    if (k == 0) continue;
    starts = (starts & ~(engine::bits_below(k) << z)) | bit(z + k);
    last_end = z + k;
  }
}

// A block with a byte 0x80-0xFF, or right after one: its characters are walked one by one (not
// byte by byte) so that every byte of a multi-byte character carries the character's class.
// Flattened: the character decoding inlines into the walk (the noinline carry-ins stay apart).
template <bool kSingleDigit>
[[gnu::noinline, gnu::flatten]] VORNALITH_TARGET_BMI BlockBoundaries
block_mask_non_ascii(const uint8_t* text, size_t len, size_t pos, const O200kMasks& m) {
  O200kCarryIn ci;
  uint64_t straddle = 0;  // leading bytes of the block that belong to the character before it
  uint64_t letter_all = m.letter, upper_all = m.upper, caseless = 0, marks = 0, na_punct = 0;
  uint64_t na_space = 0, unsure = 0;
  WideWhiteSpace wide;  // the White_Space characters of 2 and 3 bytes that end in the block
  CharShapes shapes;    // first bytes by length; the other bytes, the straddle included

  // Puts the bytes `span` of a character of group g into the masks of its group.
  auto file_bytes = [&](uint8_t g, uint64_t span) {
    switch (g) {
      case kUpper:
        letter_all |= span;
        upper_all |= span;
        break;
      case kLower:
        letter_all |= span;
        break;
      case kCaseless:
        letter_all |= span;
        caseless |= span;
        break;
      case kMark:
        na_punct |= span;
        marks |= span;
        break;
      case kNumber:
        unsure |= span;
        break;
      case kWhite:
        na_space |= span;
        break;
      default:
        na_punct |= span;
        break;
    }
  };

  // The character before the block, at [i, e), of group g, when it is non-ASCII or follows one.
  auto previous_character = [&](size_t i, size_t e, uint8_t g, uint8_t b1) {
    if (e > pos) straddle = engine::bits_below(unsigned(e - pos));
    uint64_t context = 0;
    if (i > 0) {
      const uint8_t b = text[i - 1];
      if (b == kSlash) {
        const TailScan r = scan_back_suffix_run(text, len, i);
        ci.unsettled_start = r == kTailUnknown;
        context = r == kNotTail;
      } else if (b >= 0x80) {
        const uint8_t g2 = case_group(char_at(text, len, char_start_before(text, i)).code_point);
        context = g2 == kMark || g2 == kOther;
        ci.unsettled_start = g2 == kMark;
      } else {
        context = space_or_other(b);
      }
    }
    if (e > pos) {
      ci.prefix_context_at = context << (e - pos);
    } else {
      ci.prefix_context = context;
    }
    ci.prev_digit = g == kNumber;
    file_bytes(g, straddle);
    switch (g) {
      case kUpper:
        ci.prev_letter = ci.prev_upper = 1;
        break;
      case kLower:
        ci.prev_letter = 1;
        break;
      case kCaseless:
        ci.prev_letter = ci.prev_caseless = 1;
        break;
      case kMark:
        ci.prev_punct = 1;
        marks |= 1;
        break;
      case kNumber:
        break;
      case kWhite:
        ci.prev_space = b1 == ' ';
        ci.prev_other_ws = b1 >= 0x80 || !(b1 == ' ' || ascii_newline(b1));
        ci.prev_ws = 1;
        unsure |= straddle;
        break;
      default:
        ci.prev_punct = 1;
        break;
    }
    shapes.cont |= straddle;
  };

  if (pos > 0) {
    const uint8_t b1 = text[pos - 1];
    if (b1 >= 0x80) {
      // The block has 70 bytes, so the (at most 4) bytes from i lie inside the text.
      const size_t i = char_start_before(text, pos);
      if (text[i] >= kFirstValidLead) {
        const Utf8Char ch = decode_utf8_char_unchecked(text + i);
        previous_character(i, i + ch.length, case_group(ch.code_point), b1);
      } else {  // not valid UTF-8: the byte counts as a character of its own
        previous_character(pos - 1, pos, kOther, b1);
      }
    } else if (tail_byte(b1)) {
      ci = carry_in_o200k(text, len, pos);
    } else if (pos >= 2 && text[pos - 2] >= 0x80) {
      previous_character(pos - 1, pos, kAsciiGroup[b1], b1);
    } else {
      ci = carry_in_ascii(text, len, pos);
    }
  }

  const uint8_t* classes = case_classes();
  walk_block_chars(
      text, pos, m.non_ascii & ~straddle, [&](unsigned z) { unsure |= bit(z); },
      [&](unsigned z, uint8_t lead, const Utf8Char& ch, uint64_t span) {
        const uint8_t g = std::min(case_class(classes, ch.code_point), kOther);
        file_bytes(g, span);
        if (g == kWhite) wide.add(z, lead, ch.length, span, unsure);
        shapes.add(z, ch.length, span);
      });

  const uint64_t punct =
      na_punct | ~(m.non_ascii | m.letter | m.digit | m.space | m.other_ws | m.newline);
  const uint64_t tail_class = m.newline | m.slash;
  const uint64_t seeds =
      (m.newline & after(punct, ci.prev_punct)) | (ci.in_punct_tail ? tail_class & 1 : 0);
  const uint64_t tail = seeds ? extend_up(seeds, tail_class) : 0;
  const uint64_t free_punct = punct & ~tail;

  const uint64_t digit_starts = kSingleDigit ? m.digit : digit_group_starts(m.digit);

  uint64_t undecided = unsure | (unsure << 1) | (unsure >> 1);
  if (marks) {
    // A mark may extend a word, be its prefix or be punctuation: it, the byte before it and the
    // four bytes after it go to the scalar matcher.
    undecided |= (marks >> 1) | marks | (marks << 1) | (marks << 2) | (marks << 3) | (marks << 4);
  }
  const uint64_t first_upper = upper_all & ~shapes.cont;
  // After a caseless letter an upper-case one splits the word only if no lower-case letter follows.
  undecided |= first_upper & (ci.prev_caseless | (caseless << 1));
  if (ci.unsettled_start) undecided |= unsettled_bits(tail_class);

  const uint64_t na_space_all = na_space | m.other_ws;
  const uint64_t ws = (m.space | m.newline | na_space_all) & ~tail;
  bool whole_block;
  const bool next_non_ws = settle_block_end(text, pos, ws, undecided, whole_block);
  if (whole_block) return kUndecidedBlock;

  const uint64_t after_letter = after(letter_all, ci.prev_letter);
  const uint64_t after_punct = after(free_punct, ci.prev_punct);
  const uint64_t after_space = after(m.space, ci.prev_space);
  const uint64_t open_before = after(m.space | free_punct, ci.prev_space | ci.prev_punct);
  const uint64_t second_back_open =
      shapes.next_char(open_before) | ci.prefix_context | ci.prefix_context_at;
  const uint64_t letter_starts =
      letter_all & (~after_punct | second_back_open) &
      ~(ci.prev_other_ws | shapes.cont | (na_space_all << 1) | after_letter | after_space);
  const uint64_t punct_starts = free_punct & ~(after_space | shapes.cont | after_punct);
  const uint64_t case_starts =
      first_upper & after_letter &
      ~((upper_all << 1) | ci.prev_upper | ci.prev_caseless | (caseless << 1));

  if constexpr (!kSingleDigit) {
    const uint64_t digit_seeds = m.digit & after(undecided, ci.prev_digit);
    if (digit_seeds) undecided |= extend_up(digit_seeds, m.digit);
  }

  // White space, per character: a run's first character, and the last one of a run that a
  // non-white-space character follows.
  const uint64_t ascii_ws_first = ws & (m.space | m.newline | m.other_ws);
  const uint64_t ws_first = wide.first2 | wide.first3 | ascii_ws_first;
  uint64_t ws_starts =
      ws_first & (~after(ws, ci.prev_ws) | ((~ws >> 1) & ascii_ws_first) | wide.before(~ws) |
                  (next_non_ws ? (ascii_ws_first & bit(kLastBit)) | wide.at_end() : 0));
  ws_starts = newline_runs(ws_starts, m.newline & ~tail & ~undecided, m.newline, ws, ws_first);

  uint64_t starts = punct_starts | case_starts | letter_starts | digit_starts | ws_starts;
  if constexpr (!kSingleDigit) {
    apply_contractions(text, pos, m.apostrophe & starts & after_letter & ~undecided, starts,
                       undecided);
  }
  return {starts & ~undecided, undecided};
}

// An ASCII block after ASCII bytes: a fixed sequence of mask operations, plus a loop step per
// newline-holding whitespace run and per apostrophe after a letter. Inlined into the AVX2 and
// AVX-512 builders, which keep the masks in registers.
template <bool kSingleDigit>
[[gnu::always_inline]] VORNALITH_TARGET_BMI inline BlockBoundaries block_from_masks(
    const uint8_t* text, size_t len, size_t pos, const O200kMasks& m) {
  if (m.non_ascii != 0 || (pos >= 1 && text[pos - 1] >= 0x80) ||
      (pos >= 2 && text[pos - 2] >= 0x80)) {
    return block_mask_non_ascii<kSingleDigit>(text, len, pos, m);
  }
  O200kCarryIn ci;
  if (pos > 0) {
    ci = tail_byte(text[pos - 1]) ? carry_in_o200k(text, len, pos) : carry_in_ascii(text, len, pos);
  }
  const uint64_t ws_bytes = m.space | m.other_ws | m.newline;
  const uint64_t punct = ~(m.letter | m.digit | ws_bytes);
  const uint64_t tail_class = m.newline | m.slash;
  // A newline right after punctuation begins a tail, which takes every CR, LF and slash after it.
  const uint64_t seeds =
      (m.newline & after(punct, ci.prev_punct)) | (ci.in_punct_tail ? tail_class & 1 : 0);
  const uint64_t tail = seeds ? extend_up(seeds, tail_class) : 0;
  const uint64_t free_punct = punct & ~tail;
  const uint64_t free_ws = ws_bytes & ~tail;

  uint64_t undecided = ci.unsettled_start ? unsettled_bits(tail_class) : 0;
  bool whole_block;
  const bool next_non_ws = settle_block_end(text, pos, free_ws, undecided, whole_block);
  if (whole_block) return kUndecidedBlock;

  // A letter begins a pretoken unless the byte before it is a letter, a space, TAB, VT or FF (a
  // prefix), or punctuation that begins its own pretoken (then also a prefix).
  const uint64_t after_letter = after(m.letter, ci.prev_letter);
  const uint64_t prefixed =
      after(m.space | m.other_ws | m.letter, ci.prev_space | ci.prev_other_ws | ci.prev_letter);
  const uint64_t second_back_open =
      after2(m.space | free_punct, ci.prev_space | ci.prev_punct, ci.prefix_context);
  const uint64_t letter_starts =
      m.letter & ~prefixed & ~(after(free_punct, ci.prev_punct) & ~second_back_open);
  const uint64_t case_starts = m.upper & after_letter & ~after(m.upper, ci.prev_upper);
  const uint64_t punct_starts =
      free_punct & ~after(m.space | free_punct, ci.prev_space | ci.prev_punct);
  uint64_t digit_starts;
  if constexpr (kSingleDigit) {
    digit_starts = m.digit;
  } else {
    digit_starts = digit_group_starts(m.digit);
    // A number that goes on from before the block, or from an undecided byte, is left whole.
    const uint64_t digit_seeds = m.digit & after(undecided, ci.prev_digit);
    if (digit_seeds) undecided |= extend_up(digit_seeds, m.digit);
  }
  uint64_t ws_starts =
      free_ws & (~after(free_ws, ci.prev_ws) | (~free_ws >> 1) | (next_non_ws ? bit(kLastBit) : 0));
  ws_starts = newline_runs(ws_starts, m.newline & ~tail & ~undecided, m.newline, free_ws, free_ws);

  uint64_t starts = ws_starts | punct_starts | case_starts | letter_starts | digit_starts;
  if constexpr (!kSingleDigit) {
    apply_contractions(text, pos, m.apostrophe & starts & after_letter & ~undecided, starts,
                       undecided);
  }
  return {starts & ~undecided, undecided};
}

// The upper-case and slash masks that the o200k builders add to the classifier's seven.
VORNALITH_TARGET_AVX2 inline void case_masks_avx2(const uint8_t* text, size_t pos, uint64_t& upper,
                                                  uint64_t& slash) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + pos));
  const __m256i hi =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + pos + detail::kAvx2Bytes));
  upper = detail::join_halves(detail::in_range_avx2(lo, kUpperFirst, kUpperSpan),
                              detail::in_range_avx2(hi, kUpperFirst, kUpperSpan));
  slash = detail::join_halves(detail::equal_to_avx2(lo, kSlash), detail::equal_to_avx2(hi, kSlash));
}

// The same two masks with AVX-512.
VORNALITH_TARGET_AVX512 inline void case_masks_avx512(const uint8_t* text, size_t pos,
                                                      uint64_t& upper, uint64_t& slash) {
  const __m512i v = _mm512_loadu_si512(text + pos);
  upper = detail::in_range_avx512(v, kUpperFirst, kUpperSpan);
  slash = detail::equal_to_avx512(v, kSlash);
}

template <bool kSingleDigit>
VORNALITH_TARGET_AVX2 BlockBoundaries block_mask_avx2(const uint8_t* text, size_t len, size_t pos) {
  if (len < pos + kBuilderReach) return kUndecidedBlock;
  O200kMasks m{classify_block_avx2(text, pos), 0, 0};
  case_masks_avx2(text, pos, m.upper, m.slash);
  return block_from_masks<kSingleDigit>(text, len, pos, m);
}

template <bool kSingleDigit>
VORNALITH_TARGET_AVX512 BlockBoundaries block_mask_avx512(const uint8_t* text, size_t len,
                                                          size_t pos) {
  if (len < pos + kBuilderReach) return kUndecidedBlock;
  O200kMasks m{classify_block_avx512(text, pos), 0, 0};
  case_masks_avx512(text, pos, m.upper, m.slash);
  return block_from_masks<kSingleDigit>(text, len, pos, m);
}

}  // namespace

template <bool kSingleDigit>
size_t O200kFamily<kSingleDigit>::scalar_match(const uint8_t* text, size_t len, size_t pos) {
  return Scanner<kSingleDigit>(text, len).match(pos);
}

template <bool kSingleDigit>
BlockBoundaries O200kFamily<kSingleDigit>::block_avx2(const uint8_t* text, size_t len,
                                                      size_t block) {
  return block_mask_avx2<kSingleDigit>(text, len, block);
}

template <bool kSingleDigit>
BlockBoundaries O200kFamily<kSingleDigit>::block_avx512(const uint8_t* text, size_t len,
                                                        size_t block) {
  return block_mask_avx512<kSingleDigit>(text, len, block);
}

template struct O200kFamily<false>;
template struct O200kFamily<true>;

ChunkFill chunk_fill_o200k(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<O200k>(path, hash);
}
ChunkFill chunk_fill_o200k_single_digit(ProcessorPath path, KeyHash hash) {
  return chunk_fill_of<O200kSingleDigit>(path, hash);
}

}  // namespace vornalith
