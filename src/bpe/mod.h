// The byte-level BPE model (`Tokenizer`): vocabulary, encoder map, merge tables, byte remapping,
// added tokens, what encoding has learned (caches), and the scratch buffers of the one thread
// that encodes with it. The immutable parts and the learned store are shared (reference counted)
// between a tokenizer and its forks; scratch belongs to each.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/learned.h"
#include "bpe/merge.h"
#include "bpe/pretoken_cache.h"
#include "bpe/vocabulary.h"
#include "pretokenize/fast/chunk_fill.h"
#include "util/error.h"

namespace vornalith {

class AhoCorasick;

using ByteRemapping = std::array<uint32_t, 256>;

struct Tokenizer {
  std::shared_ptr<const Vocabulary> vocab;
  std::shared_ptr<const EncoderMap> encoder;
  std::shared_ptr<const MergeMap> merge_map;
  std::shared_ptr<const PairRanks> pair_ranks;      // null when not built
  std::unique_ptr<ByteRemapping> byte_remapping;   // null means byte b is id b
  std::vector<AddedToken> added_tokens;             // longest content first
  std::shared_ptr<const AhoCorasick> added_token_automaton;  // null iff no added tokens
  FastPretokenizerKind pretokenizer_kind = FastPretokenizerKind::R50k;
  bool normalize_nfc = false;
  bool ignore_merges = false;
  // How the pretokenizer runs on this processor, settled when the tokenizer is built.
  ProcessorPath processor_path = best_processor_path();

  // The pretoken cache, id arena and long-pretoken map: shared by every fork (learned.h). The
  // settings above must not change once a fork shares them, or its entries would mix rules.
  std::shared_ptr<LearnedPretokens> learned;
  MergeScratch merge_scratch;
  std::vector<uint32_t> piece_ids;

  const uint32_t* remap_table() const { return byte_remapping ? byte_remapping->data() : nullptr; }
  PretokenCache& pretoken_cache() const { return learned->pretoken_cache(); }
  IdArena& id_arena() const { return learned->id_arena(); }
  LongPretokenMap& long_pretoken_map() const { return learned->long_pretoken_map(); }
};

// Takes ownership of the merge map, the vocabulary and the remapping table.
Tokenizer tokenizer_new(MergeMap merges, Vocabulary vocab, std::unique_ptr<ByteRemapping> remap);

// A tokenizer for another thread: it shares `source`'s model and learned store, with scratch of
// its own. Cheap: no table is built or copied.
Tokenizer fork_for_worker(const Tokenizer& source);

// A tokenizer with `source`'s model and settings but a learned store of its own, prefilled like a
// new one: for a copy whose settings are about to change.
Tokenizer copy_with_own_caches(const Tokenizer& source);

// Before t's settings change: when forks share t's learned store, t takes a fresh one of its own
// (prefilled like a new one), so that entries made under the old settings stay with the forks.
void unshare_learned(Tokenizer& t);

// "Tokenizer { vocab_size: N, merges_count: M, pair_ranks: B, byte_remapping: B }".
std::string tokenizer_debug(const Tokenizer& t);

// The single-byte token id of every byte; none when every byte is its own id. Fails with
// "Byte remapping failed: no single-byte vocab entry for byte 0x.." for a byte that valid UTF-8
// can hold.
Result<std::unique_ptr<ByteRemapping>> build_byte_remapping(const Vocabulary& vocab);

}  // namespace vornalith
