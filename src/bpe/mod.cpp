#include "bpe/mod.h"

#include <cstdio>

#include <bit>

namespace vornalith {

namespace {

// A learned store of t's own, prefilled for t's model and settings: every 1 to 15-byte vocabulary
// entry and every added token that is an encoder key.
std::shared_ptr<LearnedPretokens> fresh_learned(const Tokenizer& t) {
  auto learned = std::make_shared<LearnedPretokens>();
  learned->pretoken_cache() =
      prefill_pretoken_cache(*t.vocab, t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                             t.ignore_merges, *t.encoder, learned->id_arena());
  seed_added_tokens(t.added_tokens, *t.encoder, learned->pretoken_cache(), learned->id_arena());
  return learned;
}

// The model and the settings, field by field: what every worker reads is shared, settings are
// copied. A field added to Tokenizer must be handled here too (tests/cpp/bpe/test_model.cpp
// checks every field).
Tokenizer copy_model(const Tokenizer& source) {
  Tokenizer t;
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

}  // namespace

Tokenizer tokenizer_new(MergeMap merges, Vocabulary vocab, std::unique_ptr<ByteRemapping> remap) {
  Tokenizer t;
  t.pair_ranks = build_pair_ranks(merges, vocab.size());
  t.merge_map = std::make_shared<const MergeMap>(std::move(merges));
  t.encoder = std::make_shared<const EncoderMap>(build_token_id_map(vocab));
  t.vocab = std::make_shared<const Vocabulary>(std::move(vocab));
  t.byte_remapping = std::move(remap);
  t.learned = fresh_learned(t);
  return t;
}

Tokenizer fork_for_worker(const Tokenizer& source) {
  Tokenizer t = copy_model(source);
  t.learned = source.learned;
  return t;
}

Tokenizer copy_with_own_caches(const Tokenizer& source) {
  Tokenizer t = copy_model(source);
  t.learned = fresh_learned(source);
  return t;
}

void unshare_learned(Tokenizer& t) {
  if (t.learned.use_count() > 1) t.learned = fresh_learned(t);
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
