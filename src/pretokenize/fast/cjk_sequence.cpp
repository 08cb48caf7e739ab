#include "pretokenize/fast/cjk_sequence.h"

#include <array>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/unicode.h"

namespace vornalith {

namespace {

// The ideographs U+4E00-U+9FA5 and the kana U+3040-U+30FF, each tested as one unsigned
// subtraction and compare.
constexpr uint32_t kIdeographFirst = 0x4E00;
constexpr uint32_t kIdeographCount = 0x51A6;
constexpr uint32_t kKanaFirst = 0x3040;
constexpr uint32_t kKanaCount = 0xC0;

inline bool cjk_code_point(uint32_t cp) {
  return cp - kIdeographFirst < kIdeographCount || cp - kKanaFirst < kKanaCount;
}

// The MARK_CLASSES codes of the ASCII bytes, from byte tests: every printable byte that is no
// letter or digit is punctuation or a symbol; the controls outside 0x09-0x0D are other.
constexpr std::array<uint8_t, 128> kAsciiClasses = [] {
  std::array<uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b) {
    if (ascii_letter(uint8_t(b))) {
      t[b] = kMarkLetter;
    } else if (ascii_digit(uint8_t(b))) {
      t[b] = kMarkNumber;
    } else if (ascii_space(uint8_t(b))) {
      t[b] = kMarkWhiteSpace;
    } else if (b >= 0x21 && b <= 0x7E) {
      t[b] = kMarkPunctuationOrSymbol;
    } else {
      t[b] = kMarkOther;
    }
  }
  return t;
}();

inline bool letter_like(uint8_t cls) {
  return cls == kMarkLetter || cls == kMarkMark;
}

struct CjkChar {
  uint8_t cls;  // MARK_CLASSES code
  bool cjk;     // in the ideograph or kana ranges
  size_t width;
};

// Pieces: a CJK character opens a piece of CJK characters, any other character but a number a
// piece of the characters that are neither numbers nor CJK. A pretoken never leaves its piece.
struct CjkScanner {
  const uint8_t* text;
  size_t len;
  const uint8_t* classes;  // MARK_CLASSES, fetched once per match

  CjkChar at(size_t q) const {
    const uint8_t b = text[q];
    if (b < 0x80) return {kAsciiClasses[b], false, 1};
    const Utf8Char ch = char_at(text, len, q);
    return {mark_class(classes, ch.code_point), cjk_code_point(ch.code_point), ch.length};
  }

  static bool member(const CjkChar& c, bool cjk_piece) {
    return c.cls != kMarkNumber && c.cjk == cjk_piece;
  }

  // The character at q when it continues the piece.
  bool next(size_t q, bool cjk_piece, CjkChar& out) const {
    if (q >= len) return false;
    out = at(q);
    return member(out, cjk_piece);
  }

  // Letters and marks of the piece.
  size_t letter_run(size_t q, bool cjk_piece) const {
    for (;;) {
      // Any other ASCII byte ends the run, and every ASCII byte ends a CJK piece.
      if (!cjk_piece && !skip_ascii_letters(text, len, q)) return q;
      if (q >= len || text[q] < 0x80) return q;
      const CjkChar c = at(q);
      if (c.cjk != cjk_piece || !letter_like(c.cls)) return q;
      q += c.width;
    }
  }

  // Punctuation and symbols of the piece, then the CR and LF bytes right after them.
  size_t punct_run(size_t q, bool cjk_piece) const {
    CjkChar c;
    while (next(q, cjk_piece, c) && c.cls == kMarkPunctuationOrSymbol) q += c.width;
    if (!cjk_piece) {
      while (q < len && ascii_newline(text[q])) ++q;
    }
    return q;
  }

  // A run of White_Space (only ever in a plain piece): after its last CR or LF if it has one;
  // whole when it reaches the end of the piece; else its last character starts the next
  // pretoken, unless it is the run's only one.
  size_t whitespace_run(size_t pos) const {
    size_t q = pos, last_start = pos, newline_end = 0, chars = 0;
    CjkChar c{};
    while (q < len) {
      c = at(q);
      if (c.cls != kMarkWhiteSpace) break;
      if (ascii_newline(text[q])) newline_end = q + 1;
      last_start = q;
      q += c.width;
      ++chars;
    }
    if (newline_end != 0) return newline_end;
    if (q >= len || !member(c, false)) return q;
    return chars >= 2 ? last_start : q;
  }

  // A stretch that no alternative of the third split matches: it ends before a letter, a mark,
  // punctuation or a symbol, whitespace, or another character followed by a letter or mark.
  size_t gap(size_t q, bool cjk_piece) const {
    CjkChar c, d;
    while (next(q, cjk_piece, c) && c.cls == kMarkOther) {
      if (next(q + c.width, cjk_piece, d) && letter_like(d.cls)) break;
      q += c.width;
    }
    return q;
  }
};

}  // namespace

size_t CjkSequence::scalar_match(const uint8_t* text, size_t len, size_t pos) {
  const CjkScanner sc{text, len, mark_classes()};
  const CjkChar c0 = sc.at(pos);
  const size_t q = pos + c0.width;
  if (c0.cls == kMarkNumber) {  // up to three number characters
    size_t end = q;
    for (int taken = 1; taken < 3 && end < len; ++taken) {
      const CjkChar c = sc.at(end);
      if (c.cls != kMarkNumber) break;
      end += c.width;
    }
    return end;
  }
  const bool cjk = c0.cjk;
  const uint8_t b0 = text[pos];
  CjkChar c1{};
  const bool has_c1 = sc.next(q, cjk, c1);
  // ASCII punctuation that ASCII letters follow.
  if (c0.cls == kMarkPunctuationOrSymbol && b0 < 0x80 && has_c1 && ascii_letter(text[q])) {
    size_t end = q + 1;
    skip_ascii_letters(text, len, end);
    return end;
  }
  if (letter_like(c0.cls)) return sc.letter_run(q, cjk);
  // One prefix character before letters and marks: whitespace but CR and LF, or other.
  const bool prefix = (c0.cls == kMarkWhiteSpace && !ascii_newline(b0)) || c0.cls == kMarkOther;
  if (prefix && has_c1 && letter_like(c1.cls)) return sc.letter_run(q + c1.width, cjk);
  if (c0.cls == kMarkPunctuationOrSymbol) return sc.punct_run(q, cjk);
  if (b0 == ' ' && has_c1 && c1.cls == kMarkPunctuationOrSymbol) {
    return sc.punct_run(q + c1.width, cjk);
  }
  if (c0.cls == kMarkWhiteSpace) return sc.whitespace_run(pos);
  return sc.gap(q, cjk);
}

bool next_pretoken(CjkSequenceIter& it, PretokenSpan& out) {
  if (it.pos >= it.len) return false;
  const size_t end = engine::checked_scalar_match<CjkSequence>(it.text, it.len, it.pos);
  out = {it.pos, end};
  it.pos = end;
  return true;
}

template <KeyHash H>
size_t cjk_sequence_fill(const uint8_t* text, size_t len, FastPretokenIter& it,
                         PretokenRecord* records, const CacheSlot* slots, uint64_t mask) {
  CjkSequenceIter state{text, len, size_t(it.pos)};
  const size_t n = engine::write_spans<H>(text, len, records, slots, mask, [&](PretokenSpan& span) {
    return next_pretoken(state, span);
  });
  it.pos = state.pos;
  return n;
}

template size_t cjk_sequence_fill<KeyHash::Crc32c>(const uint8_t*, size_t, FastPretokenIter&,
                                                   PretokenRecord*, const CacheSlot*, uint64_t);
template size_t cjk_sequence_fill<KeyHash::Multiply>(const uint8_t*, size_t, FastPretokenIter&,
                                                     PretokenRecord*, const CacheSlot*, uint64_t);

ChunkFill chunk_fill_cjk_sequence(KeyHash hash) {
  return hash == KeyHash::Crc32c ? cjk_sequence_fill<KeyHash::Crc32c>
                                 : cjk_sequence_fill<KeyHash::Multiply>;
}

}  // namespace vornalith
