#include "bpe/tiktoken.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/aho_corasick.h"
#include "bpe/merge.h"
#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"

namespace vornalith {

namespace {

// Ids stay below the merge engine's "no merge" value, and the end-of-text token that loaders add
// after the last rank still gets an id of its own.
constexpr size_t kMaxRankedTokens = size_t(kNoMerge) - 1;

constexpr uint32_t kNoByteToken = 0xFFFFFFFF;

// Two ids with the same bytes would leave the encoder and the byte remapping disagreeing about a
// byte's id (the encoder keeps the later one, the remapping the first), so merges derived from one
// would never fire when encoding from the other. Such a list is refused outright.
void refuse_repeated_tokens(const Vocabulary& vocab, const EncoderMap& encoder) {
  // Empty entries are ids without bytes, not tokens: any number of them may exist.
  size_t non_empty = 0;
  for (const SharedBytes& e : vocab.entries) non_empty += !e->empty();
  const size_t distinct = encoder.size() - (encoder.find(std::string_view()) ? 1 : 0);
  if (distinct == non_empty) return;

  // Only a failing list pays for finding the first repeat.
  boost::unordered_flat_map<std::string_view, uint32_t, BytesHash, BytesEqual> first_rank;
  first_rank.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string_view bytes = vocab.at(id);
    if (bytes.empty()) continue;
    auto [it, inserted] = first_rank.try_emplace(bytes, uint32_t(id));
    if (!inserted) {
      internal_failure("duplicate token: rank " + std::to_string(id) +
                       " has the same bytes as rank " + std::to_string(it->second));
    }
  }
}

MergeMap derive_merges(const Vocabulary& vocab, const EncoderMap& encoder) {
  std::array<uint32_t, 256> byte_ids;
  for (int b = 0; b < 256; ++b) {
    const char c = char(b);
    const uint32_t* id = encoder.find(std::string_view(&c, 1));
    byte_ids[b] = id ? *id : kNoByteToken;
  }

  MergeMap merges;
  merges.reserve(vocab.size());
  std::vector<uint32_t> ids;
  for (size_t rank = 0; rank < vocab.size(); ++rank) {
    const std::string_view token = vocab.at(rank);
    if (token.size() < 2) continue;
    ids.clear();
    for (const char c : token) {
      const uint32_t id = byte_ids[uint8_t(c)];
      if (id == kNoByteToken) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", unsigned(uint8_t(c)));
        internal_failure(std::string("no single-byte token for byte ") + hex +
                         " of the token of rank " + std::to_string(rank));
      }
      ids.push_back(id);
    }
    // Only merges of lower rank exist yet, and the engine applies them lowest rank first, so
    // this rebuilds the token the way encoding will.
    MergeScratch scratch;
    merge_piece(merges, ids, scratch);
    if (ids.size() != 2) equality_assertion_failure(ids.size(), 2);
    merges.insert_or_assign(pair_key(ids[0], ids[1]), uint32_t(rank));
  }
  return merges;
}

}  // namespace

Result<Tokenizer> build_from_ranks(std::vector<std::string> tokens) {
  if (tokens.size() > kMaxRankedTokens) {
    internal_failure("a rank list holds at most " + std::to_string(kMaxRankedTokens) + " tokens");
  }
  Vocabulary vocab;
  vocab.entries.reserve(tokens.size());
  for (std::string& token : tokens) {
    vocab.entries.push_back(std::make_shared<const std::string>(std::move(token)));
  }
  tokens = {};

  MergeMap merges;
  {
    const EncoderMap encoder = build_token_id_map(vocab);
    refuse_repeated_tokens(vocab, encoder);
    merges = derive_merges(vocab, encoder);
  }
  Result<std::unique_ptr<ByteRemapping>> remap = build_byte_remapping(vocab);
  if (!remap) return std::move(remap).error();
  return tokenizer_new(std::move(merges), std::move(vocab), std::move(remap).value());
}

namespace {

using FillFn = size_t (*)(const uint8_t*, size_t, FastPretokenIter&, PretokenRecord*,
                          const PretokenCache&);

FillFn fill_for_kind(FastPretokenizerKind kind) {
  switch (kind) {
    case FastPretokenizerKind::R50k:
      return fill_pretoken_chunk_r50k;
    case FastPretokenizerKind::Cl100k:
      return fill_pretoken_chunk_cl100k;
    case FastPretokenizerKind::Cl100kSingleDigit:
      return fill_pretoken_chunk_cl100k_single_digit;
    case FastPretokenizerKind::Cl100kSingleNewline:
      return fill_pretoken_chunk_cl100k_single_newline;
    case FastPretokenizerKind::Cl100kMarks:
      return fill_pretoken_chunk_cl100k_marks;
    case FastPretokenizerKind::CjkSequence:  // only the iterator's pos is its state
      return fill_pretoken_chunk_cjk_sequence;
    case FastPretokenizerKind::O200k:
      return fill_pretoken_chunk_o200k;
    case FastPretokenizerKind::O200kSingleDigit:
      return fill_pretoken_chunk_o200k_single_digit;
    default:
      internal_failure("pretokenizer kind " + std::to_string(int(kind)) + " is not available");
  }
}

// Appends `count` ids of the id arena from `offset`.
void append_arena_run(const Tokenizer& t, uint64_t offset, uint64_t count, TokenIds& out) {
  VORNALITH_CHECK(offset + count <= t.id_arena.size(), "arena run in range");
  out.insert(out.end(), t.id_arena.begin() + offset, t.id_arena.begin() + offset + count);
}

// A pretoken that is in neither the cache nor the long-pretoken map: merge it, remember it and
// append its ids.
void encode_pretoken_slow(Tokenizer& t, const uint8_t* p, size_t len, uint64_t key_lo,
                          uint64_t key_hi, uint64_t hash, CacheSlot* slot, TokenIds& out) {
  const EncoderMap& encoder = *t.encoder;
  const std::string_view bytes(reinterpret_cast<const char*>(p), len);
  if (key_lo | key_hi) {
    uint32_t ids[16] = {};
    const size_t n = short_piece_ids(t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                                     t.ignore_merges, encoder, p, len, ids);
    uint64_t value, extra;
    if (pack_ids(ids, n, t.id_arena, value, extra)) {
      t.pretoken_cache.insert_absent(key_lo, key_hi, hash, slot, value, extra);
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
  const uint64_t offset = t.id_arena.size();
  // Arena offsets are 32-bit: past 2^32 ids new runs are no longer remembered.
  if (offset + piece.size() <= kArenaIdLimit) {
    t.id_arena.insert(t.id_arena.end(), piece.begin(), piece.end());
    t.long_pretoken_map.insert_or_assign(std::string(bytes),
                                         LongPretoken{uint32_t(offset), uint32_t(piece.size())});
  }
  out.insert(out.end(), piece.begin(), piece.end());
}

// The full probe of a pretoken whose home bucket did not answer. Returns the new length.
size_t encode_pretoken_cached(Tokenizer& t, const uint8_t* p, size_t len, uint64_t key_lo,
                              uint64_t key_hi, uint64_t hash, TokenIds& out, size_t L) {
  out.resize(L);
  if (key_lo | key_hi) {
    CacheSlot* empty = nullptr;
    if (const CacheSlot* s = t.pretoken_cache.find(key_lo, key_hi, hash, &empty)) {
      unpack_ids(s->value, s->extra, t.id_arena, out);
    } else {
      encode_pretoken_slow(t, p, len, key_lo, key_hi, hash, empty, out);
    }
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(p), len);
    auto it = t.long_pretoken_map.empty() ? t.long_pretoken_map.end()
                                          : t.long_pretoken_map.find(bytes);
    if (it != t.long_pretoken_map.end()) {
      append_arena_run(t, it->second.offset, it->second.count, out);
    } else {
      encode_pretoken_slow(t, p, len, 0, 0, 0, nullptr, out);
    }
  }
  return out.size();
}

// How far ahead of its reads the lookup loop prefetches cache buckets.
constexpr size_t kPrefetchDistance = 16;

void encode_plain_segment(FillFn fill, Tokenizer& t, const uint8_t* text, size_t len,
                          TokenIds& out) {
  FastPretokenIter it = make_pretoken_iter(0, vector_bundle());
  PretokenRecord records[kPretokenBufferRecords] = {};
  for (;;) {
    const size_t n = fill(text, len, it, records, t.pretoken_cache);
    if (n == 0) return;
    if (n > PRETOKEN_CHUNK) internal_failure("assertion failed: n <= PRETOKEN_CHUNK");
    size_t L = out.size();
    out.resize(L + 4 * n);  // every fast-path record writes four ids
    uint32_t* o = out.data();
    const CacheSlot* slots = t.pretoken_cache.slots();
    uint64_t mask = t.pretoken_cache.mask();
    for (size_t i = 0; i < std::min(n, kPrefetchDistance); ++i) {
      __builtin_prefetch(slots + PretokenCache::home_bucket(records[i].hash, mask), 0, 3);
    }
    for (size_t i = 0; i < n; ++i) {
      const PretokenRecord& r = records[i];
      __builtin_prefetch(slots + PretokenCache::home_bucket(records[i + kPrefetchDistance].hash, mask),
                         0, 3);
      const CacheSlot* bucket = slots + PretokenCache::home_bucket(r.hash, mask);
      const bool hit0 = bucket[0].key_lo == r.key_lo && bucket[0].key_hi == r.key_hi;
      const bool hit1 = bucket[1].key_lo == r.key_lo && bucket[1].key_hi == r.key_hi;
      const CacheSlot& s = hit0 ? bucket[0] : bucket[1];
      o[L] = uint32_t((s.value >> 8) & 0xFFFFFF);
      o[L + 1] = uint32_t(s.value >> 32);
      o[L + 2] = uint32_t(s.extra);
      o[L + 3] = uint32_t(s.extra >> 32);
      if ((r.key_lo | r.key_hi) == 0 || !(hit0 | hit1) || (s.value & kArenaFlag)) {
        const size_t plen = r.key_hi ? size_t(r.key_hi >> 56) : size_t(r.hash);
        L = encode_pretoken_cached(t, r.start, plen, r.key_lo, r.key_hi, r.hash, out, L);
        out.resize(L + 4 * (n - i - 1));  // room for the rest of the chunk
        o = out.data();
        slots = t.pretoken_cache.slots();
        mask = t.pretoken_cache.mask();
      } else {
        L += s.value & 0x7F;
      }
    }
    out.resize(L);
    if (n < PRETOKEN_CHUNK) return;
  }
}

// NFC form of a plain segment, when it needs one: non-ASCII, valid UTF-8 and not already NFC.
bool nfc_form(const uint8_t* text, size_t len, std::string& buffer) {
  bool ascii = true;
  for (size_t i = 0; i < len && ascii; ++i) ascii = text[i] < 0x80;
  if (ascii) return false;
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(text, utf8proc_ssize_t(len), &result, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return false;  // not valid UTF-8: encoded unchanged
  const bool changed = size_t(n) != len || std::memcmp(result, text, len) != 0;
  if (changed) buffer.assign(reinterpret_cast<const char*>(result), size_t(n));
  std::free(result);
  return changed;
}

}  // namespace

void encode_text(Tokenizer& t, const uint8_t* text, size_t len, TokenIds& out) {
  if (len == 0) return;
  const FillFn fill = fill_for_kind(t.pretokenizer_kind);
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
