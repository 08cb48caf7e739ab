// The pretokenizer engine shared by every block-based kind.
//
// A kind plugs in a scalar matcher (the end of the pretoken that starts at a position) and two
// block builders (AVX2 and AVX-512 forms with equal results) that mark, for a 64-byte block, where
// pretokens certainly start and which positions they leave undecided. The engine supplies:
//   - next_pretoken: one pretoken at a time from a FastPretokenIter;
//   - step_fill: the chunk fill built on next_pretoken (processors without a vector bundle);
//   - block_fill: the block walk that turns whole blocks of start bits into records at once;
//   - chunk_fill_of: the fill of one row of the path table (step or block path, AVX2 or AVX-512
//     builders, CRC-32C or multiply hash), which a tokenizer picks once when it is built.
// All rows cut valid UTF-8 identically; they differ only in speed and in the stored hash.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pretokenize/fast/pretoken_key.h"
#include "util/cpu.h"
#include "util/error.h"

namespace vornalith {

inline constexpr size_t PRETOKEN_CHUNK = 256;
// The encode loop's buffer: a chunk plus 16 spare records that only its look-ahead prefetch reads.
inline constexpr size_t kPretokenBufferRecords = PRETOKEN_CHUNK + 16;
inline constexpr uint64_t kNoPosition = ~uint64_t(0);
inline constexpr size_t kBlockBytes = 64;
// Builders decide a block only when this many bytes remain from its start: the look-ahead
// character after the block may take up to 4 bytes and a contraction suffix 3.
inline constexpr size_t kBuilderReach = 70;

struct PretokenRecord {
  uint64_t key_lo;       // bytes 0..7 of a pretoken of 1 to 15 bytes; 0 for 16 or more bytes
  uint64_t key_hi;       // bytes 8..14 and the length in the top byte; 0 for 16 or more bytes
  const uint8_t* start;  // address of the pretoken's first byte
  uint64_t hash;         // the pretoken cache hash of the key, or the length of a long pretoken
};
static_assert(sizeof(PretokenRecord) == 32);

struct BlockBoundaries {
  uint64_t starts;     // bit i: a pretoken starts at block + i
  uint64_t undecided;  // bit i: position block + i is left to the scalar matcher
};
inline constexpr BlockBoundaries kUndecidedBlock{0, ~uint64_t(0)};

struct FastPretokenIter {
  uint64_t pos;           // start of the next pretoken
  uint64_t block;         // next grid block to classify
  uint64_t mask_base;     // offset of bit 0 of pending, starts and undecided
  uint64_t pending;       // start bits of the current block still to hand out
  uint64_t starts;        // the current block's start bits
  uint64_t undecided;     // its undecided bits; 0 once none is left at or after pos
  uint64_t scalar_until;  // below it the scalar matcher runs; kNoPosition: scalar only
  uint64_t cached_block;  // block whose boundaries the next two words hold; kNoPosition: none
  uint64_t cached_starts;
  uint64_t cached_undecided;
};

inline bool vector_bundle() { return avx512_bundle() || avx2_bundle(); }

// The processor paths of the pretokenizers: one pretoken at a time with the scalar matcher, or
// whole blocks with the AVX2 or the AVX-512 builders.
enum class ProcessorPath : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// An iterator whose grid starts at `p`: on the block path when `block_path`, else scalar only.
inline FastPretokenIter make_pretoken_iter(uint64_t p, bool block_path) {
  FastPretokenIter it{};
  it.pos = it.block = p;
  it.scalar_until = block_path ? p : kNoPosition;
  it.cached_block = kNoPosition;
  return it;
}

struct PretokenSpan {
  size_t start;
  size_t end;
};

enum class BlockIsa { Avx2, Avx512 };

// A chunk fill: writes the records of the next pretokens of text[0, len) from the iterator's
// position, at most PRETOKEN_CHUNK, prefetching each record's home bucket of the cache table
// `slots` (mask + 1 slots), and returns their count; fewer only once the text is exhausted.
using ChunkFill = size_t (*)(const uint8_t* text, size_t len, FastPretokenIter& it,
                             PretokenRecord* records, const CacheSlot* slots, uint64_t mask);

namespace engine {

// CRC-32C step of one 64-bit word. Written as inline assembly so the hot loops inline it without
// being compiled for SSE4.2 as a whole; only reached when the processor has SSE4.2.
inline uint64_t crc32c_u64(uint64_t crc, uint64_t word) {
  __asm__("crc32q %1, %0" : "+r"(crc) : "rm"(word));
  return crc;
}

template <KeyHash H>
inline uint64_t key_hash(uint64_t lo, uint64_t hi) {
  if constexpr (H == KeyHash::Crc32c) {
    return crc32c_u64(crc32c_u64(0, lo), hi);
  } else {
    return pretoken_multiply_hash(lo, hi);
  }
}

struct KeyPrefixMask {
  uint64_t lo;
  uint64_t hi;
};
// Pair n keeps the first n bytes of a 16-byte load.
inline constexpr std::array<KeyPrefixMask, 16> KEY_PREFIX_MASKS = [] {
  std::array<KeyPrefixMask, 16> t{};
  for (int n = 0; n < 16; ++n) {
    t[n].lo = n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
    t[n].hi = n <= 8 ? 0 : (uint64_t(1) << (8 * (n - 8))) - 1;
  }
  return t;
}();

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Writes the record of [s, e). `in_bounds` promises that the 16 bytes at s lie inside the text.
template <KeyHash H>
inline void write_record(PretokenRecord& r, const uint8_t* text, size_t len, size_t s, size_t e,
                         bool in_bounds, const CacheSlot* slots, uint64_t mask) {
  const size_t n = e - s;
  r.start = text + s;
  if (n >= 16) {
    r.key_lo = r.key_hi = 0;
    r.hash = n;
    return;
  }
  uint64_t lo, hi;
  if (in_bounds || s + 16 <= len) {
    lo = load_u64(text + s);
    hi = load_u64(text + s + 8);
  } else {
    uint8_t buf[16] = {};
    std::memcpy(buf, text + s, n);
    lo = load_u64(buf);
    hi = load_u64(buf + 8);
  }
  lo &= KEY_PREFIX_MASKS[n].lo;
  hi = (hi & KEY_PREFIX_MASKS[n].hi) | (uint64_t(n) << 56);
  r.key_lo = lo;
  r.key_hi = hi;
  r.hash = key_hash<H>(lo, hi);
  __builtin_prefetch(slots + home_bucket(r.hash, mask), 0, 2);  // T1 hint
}

// Writes the records of the spans that next(span) hands out, up to PRETOKEN_CHUNK of them, and
// returns their count: the record loop of every path that finds one pretoken at a time.
template <KeyHash H, class Next>
inline size_t write_spans(const uint8_t* text, size_t len, PretokenRecord* records,
                          const CacheSlot* slots, uint64_t mask, Next&& next) {
  size_t n = 0;
  PretokenSpan span;
  while (n < PRETOKEN_CHUNK && next(span)) {
    write_record<H>(records[n++], text, len, span.start, span.end, false, slots, mask);
  }
  return n;
}

template <class K>
inline size_t checked_scalar_match(const uint8_t* text, size_t len, size_t pos) {
  const size_t end = K::scalar_match(text, len, pos);
  if (end <= pos || end > len) internal_failure("scalar matcher end out of range");
  return end;
}

template <class K, BlockIsa I>
inline BlockBoundaries build_block(const uint8_t* text, size_t len, size_t b) {
  if constexpr (I == BlockIsa::Avx512) {
    return K::block_avx512(text, len, b);
  } else {
    return K::block_avx2(text, len, b);
  }
}

inline uint64_t bits_from(unsigned o) { return o >= 64 ? 0 : ~uint64_t(0) << o; }
inline uint64_t bits_above(unsigned o) { return o >= 63 ? 0 : ~uint64_t(0) << (o + 1); }
inline uint64_t bits_below(unsigned k) { return k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1; }
inline unsigned lowest_bit(uint64_t m) { return unsigned(__builtin_ctzll(m)); }

// Row v lists the positions of the set bits of the byte v, ascending, zero-padded.
inline constexpr auto SET_BIT_POSITIONS = [] {
  std::array<std::array<uint16_t, 8>, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (v & (1 << bit)) t[v][n++] = uint16_t(bit);
    }
  }
  return t;
}();

// The walk's end offsets, relative to its anchor. A block is entered with fewer than 256 offsets
// and adds at most 65 (one per position plus one scalar end past it); the eight-lane stores reach
// 8 entries past the count.
inline constexpr size_t kOffsetBuffer = 400;
inline constexpr size_t kOffsetGuard = kOffsetBuffer - kBlockBytes - 16;

// Appends the positions of the bits of `m` (a mask of the block that starts `d` bytes after the
// anchor, modulo 2^16) to offsets[count..], eight at a time. The 16-bit sums wrap exactly because
// every collected position lies within 65,535 bytes after the anchor.
inline size_t append_bits(uint16_t* offsets, size_t count, uint64_t m, uint16_t d) {
  uint64_t x = m - ((m >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;       // population count of each byte
  const uint64_t before = x * 0x0101010101010100ull;  // byte k: set bits in bytes 0..k-1
  const size_t total = size_t((x * 0x0101010101010101ull) >> 56);
  for (int k = 0; k < 8; ++k) {
    const uint8_t v = uint8_t(m >> (8 * k));
    const __m128i row =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(SET_BIT_POSITIONS[v].data()));
    const __m128i base = _mm_set1_epi16(short(uint16_t(d + 8 * k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + count + uint8_t(before >> (8 * k))),
                     _mm_add_epi16(row, base));
  }
  return count + total;
}

}  // namespace engine

// The next pretoken of `it`, or false once its position has reached `len`.
template <class K, BlockIsa I>
bool next_pretoken(FastPretokenIter& it, const uint8_t* text, size_t len, PretokenSpan& out) {
  using namespace engine;
  auto hand_out_pending = [&] {
    const unsigned b = lowest_bit(it.pending);
    it.pending &= it.pending - 1;
    out = {size_t(it.pos), size_t(it.mask_base + b)};
    it.pos = it.mask_base + b;
  };
  if (it.pending) {
    hand_out_pending();
    return true;
  }
  for (;;) {
    if (it.pos < it.scalar_until) {
      if (it.pos >= len) return false;
      const size_t end = checked_scalar_match<K>(text, len, it.pos);
      out = {size_t(it.pos), end};
      it.pos = end;
      return true;
    }
    if (!(it.undecided != 0 && it.pos < it.mask_base + kBlockBytes)) {
      it.undecided = 0;
      while (it.block + kBlockBytes <= it.pos) it.block += kBlockBytes;
      if (it.block + kBlockBytes > len) {
        it.scalar_until = kNoPosition;  // the rest of the text is scalar
        continue;
      }
      BlockBoundaries bb;
      if (it.cached_block == it.block) {
        bb = {it.cached_starts, it.cached_undecided};
      } else {
        bb = build_block<K, I>(text, len, it.block);
      }
      it.mask_base = it.block;
      it.block += kBlockBytes;
      it.starts = bb.starts;
      it.undecided = bb.undecided;
      if (it.mask_base + 2 * kBlockBytes <= len) {
        const BlockBoundaries next = build_block<K, I>(text, len, it.mask_base + kBlockBytes);
        it.cached_block = it.mask_base + kBlockBytes;
        it.cached_starts = next.starts;
        it.cached_undecided = next.undecided;
      } else {
        it.cached_block = kNoPosition;
      }
    }
    // Derive the pending starts: the decided start bits after pos, up to the first undecided
    // position; from there the scalar matcher runs until it reaches the next decided start.
    const bool before = it.pos < it.mask_base;  // the pretoken at pos began in an earlier block
    const unsigned o = before ? 0 : unsigned(it.pos - it.mask_base);
    const uint64_t u = it.undecided & bits_from(o);
    uint64_t cand;
    if (u == 0) {
      cand = it.starts & bits_from(o);
      it.undecided = 0;
    } else {
      const unsigned k = lowest_bit(u);
      cand = it.starts & bits_from(o) & bits_below(k);
      const uint64_t after = it.starts & bits_from(k);
      it.scalar_until = it.mask_base + (after ? lowest_bit(after) : kBlockBytes);
    }
    if (!before) cand &= ~(uint64_t(1) << o);
    it.pending = cand;
    if (it.pending) {
      hand_out_pending();
      return true;
    }
  }
}

// The step path: up to PRETOKEN_CHUNK calls of next_pretoken.
template <class K, KeyHash H, BlockIsa I>
size_t step_fill(const uint8_t* text, size_t len, FastPretokenIter& it, PretokenRecord* records,
                 const CacheSlot* slots, uint64_t mask) {
  return engine::write_spans<H>(text, len, records, slots, mask,
                                [&it, text, len](PretokenSpan& span) {
                                  return next_pretoken<K, I>(it, text, len, span);
                                });
}

// The block walk. A window starts at the start of its first pretoken (the anchor), collects the
// ends of the following pretokens as 16-bit offsets from the anchor, block by block, running the
// scalar matcher only through undecided stretches, and then writes their records in one pass.
template <class K, KeyHash H, BlockIsa I>
size_t block_fill(const uint8_t* text, size_t len, FastPretokenIter& it, PretokenRecord* records,
                  const CacheSlot* slots, uint64_t mask) {
  using namespace engine;
  // Offsets are 16-bit: a window examines blocks up to this far after its anchor.
  constexpr uint64_t kMaxBlockDistance = 0xFF80;
  constexpr uint64_t kMaxOffset = 0xFFFF;

  auto block_at_or_below = [](uint64_t c, uint64_t p) {
    return c > p ? c - ((c - p + kBlockBytes - 1) / kBlockBytes) * kBlockBytes : c;
  };
  uint64_t p = it.pos;
  uint64_t c = block_at_or_below(it.block, p);
  size_t w = 0;
  uint16_t offsets[kOffsetBuffer];

  while (p < len) {
    const uint64_t ws = p;
    const size_t room = PRETOKEN_CHUNK - w;
    size_t count = 0;
    bool done = false;
    bool single = false;       // write the anchor's pretoken as one record
    uint64_t single_end = 0;   // its end when already known, else 0
    uint64_t b = p < c + kBlockBytes ? c : c + kBlockBytes * ((p - c) / kBlockBytes);
    uint64_t q = p;  // start bits at or before q are never taken
    auto open_start = [&] { return count ? ws + offsets[count - 1] : ws; };

    for (;;) {
      if (b > ws + kMaxBlockDistance) {
        c = b;
        single = count == 0;
        break;
      }
      if (b + kBlockBytes > len) {  // end of the text: the scalar matcher finishes
        uint64_t x = open_start();
        while (x < len && count < room) {
          const uint64_t e = checked_scalar_match<K>(text, len, x);
          offsets[count++] = uint16_t(e - ws);
          x = e;
        }
        done = x >= len;
        c = b;
        break;
      }
      const BlockBoundaries bb = build_block<K, I>(text, len, b);
      const uint64_t S = bb.starts, U = bb.undecided;
      uint64_t u, A;
      if (q >= b) {
        const unsigned o = unsigned(q - b);
        u = U & bits_from(o);
        A = bits_above(o);
      } else {
        u = U;
        A = ~uint64_t(0);
      }
      const uint16_t d = uint16_t(b - ws);
      if (u == 0) {  // bulk case: every start bit of the block at once
        count = append_bits(offsets, count, S & A, d);
        if (count < room) {
          b += kBlockBytes;
          continue;
        }
        c = b;
        break;
      }
      // Undecided stretches: decided starts up to the stretch, then the scalar matcher from the
      // pretoken that is open there until it reaches or passes the next decided start.
      enum { kNextBlock, kMovedBlock, kClose } next;
      for (;;) {
        const unsigned k = lowest_bit(u);
        count = append_bits(offsets, count, S & A & bits_below(k), d);
        uint64_t x = open_start();
        const uint64_t after = S & bits_from(k);
        const uint64_t until = b + (after ? lowest_bit(after) : kBlockBytes);
        bool limit = false;
        while (x < until) {
          const uint64_t e = checked_scalar_match<K>(text, len, x);
          // The offset limit, and a guard for the buffer on any input: the pretoken at x is then
          // matched again by the next window.
          if (e - ws > kMaxOffset || count >= kOffsetGuard) {
            limit = true;
            if (count == 0) single_end = e;
            break;
          }
          offsets[count++] = uint16_t(e - ws);
          x = e;
        }
        if (limit) {
          single = count == 0;
          next = kClose;
          break;
        }
        q = x;
        if (x >= b + kBlockBytes) {  // the last match ran past the block
          b += kBlockBytes * ((x - b) / kBlockBytes);
          next = kMovedBlock;
          break;
        }
        const unsigned o = unsigned(x - b);
        u = U & bits_from(o);
        A = bits_above(o);
        if (u == 0) {
          count = append_bits(offsets, count, S & A, d);
          next = kNextBlock;
          break;
        }
      }
      if (next == kClose) {
        c = b;
        break;
      }
      if (count >= room) {
        c = b;
        break;
      }
      if (next == kNextBlock) b += kBlockBytes;
    }

    if (single) {
      const uint64_t e = single_end ? single_end : checked_scalar_match<K>(text, len, ws);
      write_record<H>(records[w++], text, len, ws, e, false, slots, mask);
      p = e;
      if (w == PRETOKEN_CHUNK) break;
      continue;
    }
    const size_t n = count < room ? count : room;
    if (n == 0) break;  // cannot happen: a window that closes has collected an offset
    const bool all_in_bounds = ws + offsets[n - 1] + 16 <= len;
    uint64_t s = ws;
    for (size_t j = 0; j < n; ++j) {
      const uint64_t e = ws + offsets[j];
      write_record<H>(records[w + j], text, len, s, e, all_in_bounds, slots, mask);
      s = e;
    }
    w += n;
    p = s;
    if (done || w == PRETOKEN_CHUNK) break;
  }

  c = block_at_or_below(c, p);
  it.pos = p;
  it.block = it.mask_base = c;
  it.pending = it.starts = it.undecided = 0;
  it.scalar_until = p;
  it.cached_block = kNoPosition;
  return w;
}

// The fill of one row of the path table: the step path (scalar matcher only) or the block path
// with the AVX2 or AVX-512 builders, writing keys hashed with `hash`. A fill of the step path
// wants an iterator from make_pretoken_iter(p, false), one of a block path an iterator from
// make_pretoken_iter(p, true); a block path needs its processor bundle.
template <class K>
ChunkFill chunk_fill_of(ProcessorPath path, KeyHash hash) {
  const bool crc = hash == KeyHash::Crc32c;
  switch (path) {
    case ProcessorPath::Avx512:
      return crc ? block_fill<K, KeyHash::Crc32c, BlockIsa::Avx512>
                 : block_fill<K, KeyHash::Multiply, BlockIsa::Avx512>;
    case ProcessorPath::Avx2:
      return crc ? block_fill<K, KeyHash::Crc32c, BlockIsa::Avx2>
                 : block_fill<K, KeyHash::Multiply, BlockIsa::Avx2>;
    case ProcessorPath::Scalar:
      break;
  }
  return crc ? step_fill<K, KeyHash::Crc32c, BlockIsa::Avx2>
             : step_fill<K, KeyHash::Multiply, BlockIsa::Avx2>;
}

}  // namespace vornalith
