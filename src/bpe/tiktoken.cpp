#include "bpe/tiktoken.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/merge.h"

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

}  // namespace vornalith
