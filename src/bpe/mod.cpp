#include "bpe/mod.h"

#include <cmath>
#include <cstdio>

#include <bit>

namespace vornalith {

void EncoderMap::set(const SharedBytes& bytes, uint32_t id) {
  auto [it, inserted] = ids.try_emplace(std::string_view(*bytes), id);
  if (inserted) {
    owners.push_back(bytes);
  } else {
    it->second = id;
  }
}

EncoderMap build_token_id_map(const Vocabulary& vocab) {
  EncoderMap map;
  map.ids.reserve(vocab.size());
  map.owners.reserve(vocab.size());
  for (size_t id = 0; id < vocab.size(); ++id) map.set(vocab.entries[id], uint32_t(id));
  return map;
}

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

uint64_t fork_cache_hint(uint64_t expected_bytes) {
  double h = std::pow(double(expected_bytes), 0.62) * 3.45 * 1.3333333333333333 * 1.4;
  uint64_t hint;
  if (!(h > 0)) {
    hint = 0;
  } else if (h >= 18446744073709551615.0) {
    hint = ~uint64_t(0);
  } else {
    hint = uint64_t(h);
  }
  constexpr uint64_t kMaxHint = 4194304;  // 4 Mi slots, 128 MiB: enough for any worker's text
  if (hint <= kMinCacheCapacity) hint = kMinCacheCapacity;
  if (hint > kMaxHint) hint = kMaxHint;
  return std::bit_ceil(hint);
}

Tokenizer fork_for_worker(const Tokenizer& source, uint64_t expected_bytes) {
  const uint64_t n = expected_bytes;
  Tokenizer t;
  // About one id per 256 input bytes and one long pretoken per 8 KiB.
  if (n >= 256) t.id_arena.reserve(std::min<uint64_t>(n / 256, 16777216));
  if (const uint64_t room = std::min<uint64_t>(n / 8192, 1048576)) t.long_pretoken_map.reserve(room);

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
  if (source.byte_remapping) t.byte_remapping = std::make_unique<ByteRemapping>(*source.byte_remapping);
  t.added_tokens = source.added_tokens;
  t.pretokenizer_kind = source.pretokenizer_kind;
  t.normalize_nfc = source.normalize_nfc;
  t.ignore_merges = source.ignore_merges;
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
