#include "bpe/mod.h"

#include <cmath>
#include <cstdio>

#include <bit>

namespace vornalith {

Tokenizer tokenizer_new(MergeMap merges, Vocabulary vocab, std::unique_ptr<ByteRemapping> remap) {
  Tokenizer t;
  auto encoder = std::make_shared<EncoderMap>(build_token_id_map(vocab));
  t.pair_ranks = build_pair_ranks(merges, vocab.size());
  t.pretoken_cache = prefill_pretoken_cache(
      vocab, remap ? remap->data() : nullptr, t.pair_ranks.get(), merges,
      /*ignore_merges=*/false, *encoder, t.id_arena, /*capacity_hint=*/0);
  t.merge_map = std::make_shared<const MergeMap>(std::move(merges));
  t.vocab = std::make_shared<const Vocabulary>(std::move(vocab));
  t.encoder = std::move(encoder);
  t.byte_remapping = std::move(remap);
  return t;
}

namespace {

// A worker's cache is sized for the distinct pretokens it is likely to meet. Their number grows
// with the text as a power of its length (Heaps' law): about kDistinctScale * n^kDistinctExponent
// for n input bytes.
constexpr double kDistinctExponent = 0.62;
constexpr double kDistinctScale = 3.45;
// The cache grows before its load passes 3/4: room for 4/3 as many slots as entries.
constexpr double kLoadHeadroom = 1.3333333333333333;
// Spare room on top, so that a worker meeting more distinct pretokens than usual seldom grows.
constexpr double kGrowthMargin = 1.4;
// 4 Mi slots, 128 MiB: enough for any worker's text.
constexpr uint64_t kMaxForkCacheHint = 4194304;

// About one id of runs too long for a slot per this many input bytes ...
constexpr uint64_t kBytesPerArenaId = 256;
constexpr uint64_t kMaxArenaRoom = 16777216;  // 64 MiB of ids
// ... and one pretoken of 16 or more bytes per this many.
constexpr uint64_t kBytesPerLongPretoken = 8192;
constexpr uint64_t kMaxLongPretokenRoom = 1048576;

}  // namespace

uint64_t fork_cache_hint(uint64_t expected_bytes) {
  // Multiplied left to right, so the hint is the same on every build.
  double h = std::pow(double(expected_bytes), kDistinctExponent) * kDistinctScale * kLoadHeadroom *
             kGrowthMargin;
  uint64_t hint;
  if (!(h > 0)) {
    hint = 0;
  } else if (h >= 18446744073709551615.0) {
    hint = ~uint64_t(0);
  } else {
    hint = uint64_t(h);
  }
  if (hint <= kMinCacheCapacity) hint = kMinCacheCapacity;
  if (hint > kMaxForkCacheHint) hint = kMaxForkCacheHint;
  return std::bit_ceil(hint);
}

// Field by field: what every worker reads is shared, what a worker writes is its own. A field
// added to Tokenizer must be handled here too (tests/cpp/bpe/test_model.cpp checks every field).
Tokenizer fork_for_worker(const Tokenizer& source, uint64_t expected_bytes) {
  const uint64_t n = expected_bytes;
  Tokenizer t;
  if (n >= kBytesPerArenaId) t.id_arena.reserve(std::min(n / kBytesPerArenaId, kMaxArenaRoom));
  if (const uint64_t room = std::min(n / kBytesPerLongPretoken, kMaxLongPretokenRoom)) {
    t.long_pretoken_map.reserve(room);
  }

  t.pretoken_cache = prefill_pretoken_cache(*source.vocab, source.remap_table(),
                                            source.pair_ranks.get(), *source.merge_map,
                                            source.ignore_merges, *source.encoder, t.id_arena,
                                            fork_cache_hint(n));
  seed_added_tokens(source.added_tokens, *source.encoder, t.pretoken_cache, t.id_arena);

  t.merge_map = source.merge_map;
  t.pair_ranks = source.pair_ranks;
  t.vocab = source.vocab;
  t.encoder = source.encoder;
  t.added_token_automaton = source.added_token_automaton;
  if (source.byte_remapping) {
    t.byte_remapping = std::make_unique<ByteRemapping>(*source.byte_remapping);
  }
  t.added_tokens = source.added_tokens;
  t.pretokenizer_kind = source.pretokenizer_kind;
  t.normalize_nfc = source.normalize_nfc;
  t.ignore_merges = source.ignore_merges;
  t.processor_path = source.processor_path;
  // merge_scratch and piece_ids start empty.
  return t;
}

std::string tokenizer_debug(const Tokenizer& t) {
  return "Tokenizer { vocab_size: " + std::to_string(t.vocab->size()) +
         ", merges_count: " + std::to_string(t.merge_map->size()) +
         ", pair_ranks: " + (t.pair_ranks ? "true" : "false") +
         ", byte_remapping: " + (t.byte_remapping ? "true" : "false") + " }";
}

Result<std::unique_ptr<ByteRemapping>> build_byte_remapping(const Vocabulary& vocab) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  auto table = std::make_unique<ByteRemapping>();
  table->fill(kNone);
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string& e = *vocab.entries[id];
    if (e.size() == 1) {
      uint32_t& slot = (*table)[uint8_t(e[0])];
      if (slot == kNone) slot = uint32_t(id);
    }
  }
  for (int b = 0; b < 256; ++b) {
    // 0xC0, 0xC1 and 0xF5..0xFF never occur in valid UTF-8, so they may lack a token.
    const bool exempt = b == 0xC0 || b == 0xC1 || b >= 0xF5;
    if ((*table)[b] == kNone && !exempt) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", b);
      return ErrorReport(std::string("Byte remapping failed: no single-byte vocab entry for byte ") +
                         hex);
    }
  }
  bool identity = true;
  for (int b = 0; b < 256; ++b) {
    if ((*table)[b] == kNone) (*table)[b] = 0;
    identity = identity && (*table)[b] == uint32_t(b);
  }
  if (identity) return std::unique_ptr<ByteRemapping>();
  return table;
}

}  // namespace vornalith
