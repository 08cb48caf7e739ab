#include "bpe/encode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/aho_corasick.h"
#include "bpe/merge.h"
#include "pretokenize/fast/chunk_fill.h"

namespace vornalith {

namespace {

// A pretoken that is in neither the cache nor the long-pretoken map: merge it, remember it and
// append its ids. `hash` is the cache hash of a short pretoken, the long-pretoken map's of a long
// one.
void encode_pretoken_slow(Tokenizer& t, const uint8_t* p, size_t len, uint64_t key_lo,
                          uint64_t key_hi, uint64_t hash, TokenIds& out) {
  const EncoderMap& encoder = *t.encoder;
  const std::string_view bytes(reinterpret_cast<const char*>(p), len);
  if (key_lo | key_hi) {
    uint32_t ids[16] = {};
    const size_t n = short_piece_ids(t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                                     t.ignore_merges, encoder, p, len, ids);
    uint64_t value, extra;
    if (pack_ids(ids, n, t.id_arena(), value, extra)) {
      t.learned->add_short(key_lo, key_hi, hash, value, extra);
    }
    out.insert(out.end(), ids, ids + n);
    return;
  }
  std::vector<uint32_t>& piece = t.piece_ids;
  piece.clear();
  const uint32_t* single = t.ignore_merges && !encoder.empty() ? encoder.find(bytes) : nullptr;
  if (single) {
    piece.push_back(*single);
  } else {
    piece.resize(len);
    const uint32_t* remap = t.remap_table();
    for (size_t i = 0; i < len; ++i) piece[i] = remap ? remap[p[i]] : p[i];
    if (t.pair_ranks) {
      merge_piece(*t.pair_ranks, piece, t.merge_scratch);
    } else {
      merge_piece(*t.merge_map, piece, t.merge_scratch);
    }
  }
  t.learned->add_long(bytes, hash, piece.data(), piece.size());
  out.insert(out.end(), piece.begin(), piece.end());
}

// The full probe of a pretoken whose home bucket did not answer. Returns the new length.
size_t encode_pretoken_cached(Tokenizer& t, const uint8_t* p, size_t len, uint64_t key_lo,
                              uint64_t key_hi, uint64_t hash, TokenIds& out, size_t L) {
  out.resize(L);
  if (key_lo | key_hi) {
    if (const CacheSlot* s = t.pretoken_cache().find(key_lo, key_hi, hash, nullptr)) {
      unpack_ids(slot_word(s->value), slot_word(s->extra), t.id_arena(), out);
    } else {
      encode_pretoken_slow(t, p, len, key_lo, key_hi, hash, out);
    }
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(p), len);
    const LongPretokenMap& longs = t.long_pretoken_map();
    const uint64_t long_hash = LongPretokenMap::hash_of(bytes);
    uint32_t count = 0;
    const uint32_t* ids = longs.empty() ? nullptr : longs.find(bytes, long_hash, t.id_arena(), count);
    if (ids) {
      out.insert(out.end(), ids, ids + count);
    } else {
      encode_pretoken_slow(t, p, len, 0, 0, long_hash, out);
    }
  }
  return out.size();
}

// How far ahead of its reads the lookup loop prefetches cache buckets.
constexpr size_t kPrefetchDistance = 16;

void encode_plain_segment(ChunkFill fill, Tokenizer& t, const uint8_t* text, size_t len,
                          TokenIds& out) {
  FastPretokenIter it = make_pretoken_iter(0, t.processor_path != ProcessorPath::Scalar);
  PretokenRecord records[kPretokenBufferRecords] = {};
  for (;;) {
    // The current table: another thread may replace it by a larger copy at any time, but this
    // one stays valid until the call ends (the caller holds a LearnedUse).
    const PretokenCache& cache = t.pretoken_cache();
    const CacheSlot* const slots = cache.slots();
    const uint64_t mask = cache.mask();
    const size_t n = fill(text, len, it, records, slots, mask);
    if (n == 0) return;
    if (n > PRETOKEN_CHUNK) internal_failure("assertion failed: n <= PRETOKEN_CHUNK");
    size_t L = out.size();
    out.resize(L + 4 * n);  // every fast-path record writes four ids
    uint32_t* o = out.data();
    for (size_t i = 0; i < std::min(n, kPrefetchDistance); ++i) {
      __builtin_prefetch(slots + home_bucket(records[i].hash, mask), 0, 3);
    }
    for (size_t i = 0; i < n; ++i) {
      const PretokenRecord& r = records[i];
      __builtin_prefetch(slots + home_bucket(records[i + kPrefetchDistance].hash, mask),
                         0, 3);
      const CacheSlot* bucket = slots + home_bucket(r.hash, mask);
      // Other threads may be adding entries: key_hi first (acquire), then the rest of the slot.
      const bool hit0 = slot_key_hi(bucket[0]) == r.key_hi && slot_word(bucket[0].key_lo) == r.key_lo;
      const bool hit1 = slot_key_hi(bucket[1]) == r.key_hi && slot_word(bucket[1].key_lo) == r.key_lo;
      const CacheSlot& s = hit0 ? bucket[0] : bucket[1];
      const uint64_t value = slot_word(s.value), extra = slot_word(s.extra);
      o[L] = uint32_t((value >> 8) & 0xFFFFFF);
      o[L + 1] = uint32_t(value >> 32);
      o[L + 2] = uint32_t(extra);
      o[L + 3] = uint32_t(extra >> 32);
      if ((r.key_lo | r.key_hi) == 0 || !(hit0 | hit1) || (value & kArenaFlag)) {
        const size_t plen = r.key_hi ? size_t(r.key_hi >> 56) : size_t(r.hash);
        L = encode_pretoken_cached(t, r.start, plen, r.key_lo, r.key_hi, r.hash, out, L);
        out.resize(L + 4 * (n - i - 1));  // room for the rest of the chunk
        o = out.data();
      } else {
        L += value & 0x7F;
      }
    }
    out.resize(L);
    if (n < PRETOKEN_CHUNK) return;
  }
}

// Releases oversized scratch when encode_text returns (or unwinds).
struct ScratchTrim {
  Tokenizer& t;
  ~ScratchTrim() {
    release_if_oversized(t.merge_scratch.next);
    release_if_oversized(t.merge_scratch.prev);
    release_if_oversized(t.merge_scratch.heap);
    release_if_oversized(t.piece_ids);
  }
};

// NFC form of a plain segment, when it needs one: non-ASCII, valid UTF-8 and not already NFC.
bool nfc_form(const uint8_t* text, size_t len, std::string& buffer) {
  bool ascii = true;
  for (size_t i = 0; i < len && ascii; ++i) ascii = text[i] < 0x80;
  if (ascii) return false;
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(text, utf8proc_ssize_t(len), &result,
                   utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;  // not valid UTF-8: encoded unchanged
  const bool changed = size_t(n) != len || std::memcmp(result, text, len) != 0;
  if (changed) buffer.assign(reinterpret_cast<const char*>(result), size_t(n));
  std::free(result);
  return changed;
}

}  // namespace

void encode_text(Tokenizer& t, const uint8_t* text, size_t len, TokenIds& out) {
  if (len == 0) return;
  const LearnedUse use(*t.learned, len);
  encode_text_held(t, text, len, out);
}

void encode_text_held(Tokenizer& t, const uint8_t* text, size_t len, TokenIds& out) {
  if (len == 0) return;
  const ScratchTrim trim{t};
  const ChunkFill fill = chunk_fill_for(t.pretokenizer_kind, t.processor_path);
  std::string nfc;
  auto plain = [&](size_t from, size_t to) {
    const uint8_t* seg = text + from;
    const size_t seg_len = to - from;
    if (t.normalize_nfc && nfc_form(seg, seg_len, nfc)) {
      encode_plain_segment(fill, t, reinterpret_cast<const uint8_t*>(nfc.data()), nfc.size(), out);
    } else {
      encode_plain_segment(fill, t, seg, seg_len, out);
    }
  };
  const std::string_view haystack(reinterpret_cast<const char*>(text), len);
  size_t pos = 0;
  while (pos < len) {
    std::optional<AcMatch> m;
    if (t.added_token_automaton) m = t.added_token_automaton->find_leftmost_longest(haystack, pos);
    if (!m) break;
    VORNALITH_CHECK(m->pattern < t.added_tokens.size() && m->start >= pos && m->end <= len,
                    "added-token match in range");
    plain(pos, m->start);
    out.push_back(t.added_tokens[m->pattern].id);
    pos = m->end;
  }
  if (pos < len) plain(pos, len);
}

}  // namespace vornalith
