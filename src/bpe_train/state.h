// The working state of the BPE trainer, built from pretoken counts: every distinct pretoken becomes
// a word (a list of token ids that starts as its bytes, with the pretoken's count), the words are
// indexed by the adjacent pairs they hold, and every pair gets its total count.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "batch/count.h"
#include "util/hash.h"

namespace vornalith {

using TokenId = uint32_t;

// An ordered pair of ids, left in the high half.
using PairKey = uint64_t;
inline PairKey make_pair_key(TokenId left, TokenId right) {
  return (uint64_t(left) << 32) | right;
}
inline TokenId pair_left(PairKey p) { return TokenId(p >> 32); }
inline TokenId pair_right(PairKey p) { return TokenId(p); }

// A fixed hash of pair keys.
struct PairKeyHash {
  using is_avalanching = void;
  size_t operator()(PairKey p) const noexcept {
    // An odd multiplier with well-mixed bits (the fractional part of sqrt(2)).
    constexpr uint64_t kMix = 0x6A09E667F3BCC909ull;
    return fold_multiply(p ^ kFibonacciMultiplier, kMix);
  }
};

// The rule that orders pairs of equal count in the merge loop.
enum class TieBreaking : uint8_t { HuggingFace = 0, RawTokenIds = 1, AssembledBytes = 2 };

// One distinct pretoken: its current ids live in the owner's id arena at [begin, begin + length).
struct TrainWord {
  uint64_t begin;
  uint32_t length;  // shrinks by one for every merged occurrence
  int64_t count;    // occurrences of the pretoken; never changes
};

// Every word, indexed by word index. The ids of all words share one arena, so millions of short
// words cost no allocation each.
struct TrainWords {
  std::vector<TokenId> ids;
  std::vector<TrainWord> words;

  std::span<TokenId> ids_of(uint32_t w) { return {ids.data() + words[w].begin, words[w].length}; }
  std::span<const TokenId> ids_of(uint32_t w) const {
    return {ids.data() + words[w].begin, words[w].length};
  }
};

// The most words the trainer can index: word indices are 32-bit.
inline constexpr uint64_t kMaxTrainWords = 0xFFFFFFFFull;

// For every byte pair (row = left byte, column = right byte), the index of each word per
// occurrence, in increasing order. Transient: it becomes PairWords.
class BytePairTable {
 public:
  BytePairTable() : cells_(256 * 256) {}
  std::vector<uint32_t>& cell(uint8_t left, uint8_t right) { return cells_[left * 256u + right]; }

 private:
  std::vector<std::vector<uint32_t>> cells_;
};

// Pair -> the words that hold it, sorted and distinct. Every word that holds the pair is listed; a
// listed word may no longer hold it.
using PairWords = boost::unordered_flat_map<PairKey, std::vector<uint32_t>, PairKeyHash>;

// Pair -> the sum over its occurrences in the words of the word's count.
using PairCounts = boost::unordered_flat_map<PairKey, int64_t, PairKeyHash>;

// The words of a counts map, in the map's order, filling the byte pair table on the way. The
// owned-key form releases the map's entries as it reads them. More than kMaxTrainWords distinct
// pretokens is an internal failure naming the count and the limit.
TrainWords words_to_id_lists(const PretokenCounts& counts, BytePairTable& table);
TrainWords words_to_id_lists(OwnedPretokenCounts&& counts, BytePairTable& table);

// Releases the table as it goes.
PairWords build_pair_words(BytePairTable&& table);

PairCounts count_pair_frequencies(const TrainWords& words);

// rank[b]: the position of byte b when the 256 byte-level characters are sorted by code point.
std::array<uint32_t, 256> byte_level_order();

}  // namespace vornalith
