/*
 * Fills the byte-to-id map from a vocabulary in id order; a repeated byte string keeps its first
 * owner and key object but takes the later id.
 */
#include "bpe/vocabulary.h"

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

}  // namespace vornalith
