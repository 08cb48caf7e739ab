// The byte-level BPE model (`Tokenizer`): vocabulary, encoder map, merge tables, byte remapping,
// added tokens, plus the caches and scratch buffers of the one thread that encodes with it.
// Large immutable parts are shared (reference counted) between a tokenizer and its forks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/merge.h"
#include "bpe/pretoken_cache.h"
#include "bpe/vocabulary.h"
#include "pretokenize/fast/chunk_fill.h"
#include "util/error.h"

namespace vornalith {

class AhoCorasick;

struct LongPretoken {
  uint32_t offset;  // into id_arena
  uint32_t count;
};
using LongPretokenMap = boost::unordered_flat_map<std::string, LongPretoken, BytesHash, BytesEqual>;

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

  PretokenCache pretoken_cache;
  std::vector<uint32_t> id_arena;
  LongPretokenMap long_pretoken_map;
  MergeScratch merge_scratch;
  std::vector<uint32_t> piece_ids;

  const uint32_t* remap_table() const { return byte_remapping ? byte_remapping->data() : nullptr; }
};

// Takes ownership of the merge map, the vocabulary and the remapping table.
Tokenizer tokenizer_new(MergeMap merges, Vocabulary vocab, std::unique_ptr<ByteRemapping> remap);

// A tokenizer sharing `source`'s model with caches of its own, sized for `expected_bytes`.
Tokenizer fork_for_worker(const Tokenizer& source, uint64_t expected_bytes);

// The cache hint fork_for_worker computes for `expected_bytes`.
uint64_t fork_cache_hint(uint64_t expected_bytes);

// "Tokenizer { vocab_size: N, merges_count: M, pair_ranks: B, byte_remapping: B }".
std::string tokenizer_debug(const Tokenizer& t);

// The single-byte token id of every byte; none when every byte is its own id. Fails with
// "Byte remapping failed: no single-byte vocab entry for byte 0x.." for a byte that valid UTF-8
// can hold.
Result<std::unique_ptr<ByteRemapping>> build_byte_remapping(const Vocabulary& vocab);

}  // namespace vornalith
