#include "pretokenize/fast/r50k.h"

#include "pretokenize/unicode.h"

namespace vornalith {

namespace {

enum CharClass : uint8_t {
  kLetter = kCoarseLetter,
  kNumber = kCoarseNumber,
  kSpace = kCoarseWhiteSpace,
  kOther = kCoarseOther,
};

inline bool ascii_letter(uint8_t b) { return uint8_t((b | 0x20) - 'a') <= 25; }
inline bool ascii_digit(uint8_t b) { return uint8_t(b - '0') <= 9; }
inline bool ascii_space(uint8_t b) { return b == ' ' || uint8_t(b - 0x09) <= 4; }
inline bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline CharClass ascii_class(uint8_t b) {
  if (ascii_letter(b)) return kLetter;
  if (ascii_digit(b)) return kNumber;
  if (ascii_space(b)) return kSpace;
  return kOther;
}

// The non-ASCII character at pos: decoded in place when 4 bytes remain, so no sequence can be
// cut short there; near the end a cut-off sequence is one character of class other.
inline Utf8Char char_at(const uint8_t* text, size_t len, size_t pos) {
  return pos + 4 <= len ? decode_utf8_char_unchecked(text + pos) : decode_utf8_char(text, len, pos);
}

struct Scanner {
  const uint8_t* text;
  size_t len;
  const uint8_t* classes;  // COARSE_CLASSES, fetched once per match

  // The class and length of the character at pos.
  CharClass class_at(size_t pos, size_t& width) const {
    const uint8_t b = text[pos];
    if (b < 0x80) {
      width = 1;
      return ascii_class(b);
    }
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

  // Letter runs are the most frequent: eight ASCII bytes at a time.
  size_t letter_run(size_t q) const {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (q + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, text + q, 8);
      if (w & kHigh) break;
      const uint64_t folded = w | 0x2020202020202020ull;           // lower case
      const uint64_t ge_a = folded + 0x1F1F1F1F1F1F1F1Full;        // top bit: byte >= 'a'
      const uint64_t gt_z = folded + 0x0505050505050505ull;        // top bit: byte > 'z'
      const uint64_t non_letter = ~(ge_a & ~gt_z) & kHigh;
      if (non_letter == 0) {
        q += 8;
        continue;
      }
      return q + size_t(__builtin_ctzll(non_letter) >> 3);
    }
    return run(q, kLetter);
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
    if (d == 's' || d == 'd' || d == 'm' || d == 't') return pos + 2;
    if (pos + 2 < len) {
      const uint8_t e = text[pos + 2];
      if ((d == 'l' && e == 'l') || ((d == 'r' || d == 'v') && e == 'e')) return pos + 3;
    }
    return sc.run(pos + 1, kOther);
  }
  if (ascii_space(c)) return sc.whitespace_run(pos);
  return sc.run(pos + 1, kOther);
}

// The block builders come with the block path; until then every block is left to the scalar
// matcher, which changes no pretoken.
BlockBoundaries R50k::block_avx2(const uint8_t*, size_t, size_t) { return kUndecidedBlock; }
BlockBoundaries R50k::block_avx512(const uint8_t*, size_t, size_t) { return kUndecidedBlock; }

bool r50k_block_path() { return false; }

size_t fill_pretoken_chunk_r50k(const uint8_t* text, size_t len, FastPretokenIter& it,
                                PretokenRecord* records, const PretokenCache& cache) {
  return has_sse42() ? step_fill<R50k, KeyHash::Crc32c, BlockIsa::Avx2>(text, len, it, records, cache)
                     : step_fill<R50k, KeyHash::Multiply, BlockIsa::Avx2>(text, len, it, records, cache);
}

bool next_pretoken_r50k(FastPretokenIter& it, const uint8_t* text, size_t len, PretokenSpan& out) {
  return next_pretoken<R50k, BlockIsa::Avx2>(it, text, len, out);
}

}  // namespace vornalith
