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
#include "util/error.h"

namespace vornalith {

class AhoCorasick;

using SharedBytes = std::shared_ptr<const std::string>;

inline SharedBytes make_shared_bytes(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Index = token id; an empty entry is an id without bytes.
struct Vocabulary {
  std::vector<SharedBytes> entries;
  size_t size() const { return entries.size(); }
  std::string_view at(size_t id) const { return *entries[id]; }
};

// Byte string -> id. The keys view bytes that `owners` keeps alive.
struct EncoderMap {
  boost::unordered_flat_map<std::string_view, uint32_t, BytesHash, BytesEqual> ids;
  std::vector<SharedBytes> owners;

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  const uint32_t* find(std::string_view bytes) const {
    auto it = ids.find(bytes);
    return it == ids.end() ? nullptr : &it->second;
  }
  // Inserts or replaces the id of `bytes`, keeping the first key object.
  void set(const SharedBytes& bytes, uint32_t id);
};

struct AddedToken {
  SharedBytes content;  // never empty
  uint32_t id;
};

enum class FastPretokenizerKind : uint8_t {
  R50k = 0,
  Cl100kSingleNewline = 1,
  Cl100kSingleDigit = 2,
  Cl100kMarks = 3,
  Cl100k = 4,
  CjkSequence = 5,
  O200k = 6,
  O200kSingleDigit = 7,
};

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

  PretokenCache pretoken_cache;
  std::vector<uint32_t> id_arena;
  LongPretokenMap long_pretoken_map;
  MergeScratch merge_scratch;
  std::vector<uint32_t> piece_ids;

  const uint32_t* remap_table() const { return byte_remapping ? byte_remapping->data() : nullptr; }
};

EncoderMap build_token_id_map(const Vocabulary& vocab);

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
