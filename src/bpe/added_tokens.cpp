/*
 * Installs a tokenizer's added tokens and keeps its lookup structures in step. set_added_tokens
 * sorts the tokens, builds one automaton over their contents, restores the ordinary cache entries
 * of the tokens it replaces and then seeds the cache for the new set; add_special_token copies the
 * vocabulary and encoder when needed and reinstalls the whole set through it.
 */
#include "bpe/added_tokens.h"

#include <algorithm>

#include "bpe/aho_corasick.h"

namespace vornalith {

void set_added_tokens(Tokenizer& t, std::vector<std::pair<std::string, uint32_t>> tokens) {
  unshare_learned(t);
  std::vector<AddedToken> sorted;
  sorted.reserve(tokens.size());
  for (auto& [content, id] : tokens) {
    if (!content.empty()) sorted.push_back(AddedToken{make_shared_bytes(content), id});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const AddedToken& a, const AddedToken& b) {
    return a.content->size() > b.content->size();
  });

  std::shared_ptr<const AhoCorasick> automaton;
  // With no tokens the automaton stays null, which also drops any previous one.
  if (!sorted.empty()) {
    std::vector<std::string_view> patterns;
    patterns.reserve(sorted.size());
    // Pattern k is sorted[k], so a match's pattern number indexes t.added_tokens directly; equal
    // contents share one state, where the lowest number, the earlier token, is reported.
    for (const AddedToken& tok : sorted) patterns.emplace_back(*tok.content);
    auto built = AhoCorasick::build(patterns);
    if (!built) {
      internal_failure("added-token automaton construction cannot fail: " +
                       built.error().message());
    }
    automaton = std::move(built).value();
  }

  t.added_token_automaton = std::move(automaton);
  std::vector<AddedToken> previous = std::exchange(t.added_tokens, std::move(sorted));

  // Give the previous tokens back the entries they would have without added tokens, so a token
  // that is no longer added is pretokenized and merged like any other text.
  const EncoderMap& encoder = *t.encoder;
  if (!encoder.empty()) {
    for (const AddedToken& tok : previous) {
      const std::string& content = *tok.content;
      // Only tokens of at most 15 bytes that the encoder knows are restored, fitting the 16 slots
      // of ids; one whose ids pack_ids cannot store is skipped.
      if (content.size() > 15 || !encoder.find(content)) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
      uint32_t ids[16] = {};
      const size_t n = short_piece_ids(t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                                       t.ignore_merges, encoder, bytes, content.size(), ids);
      uint64_t value, extra;
      if (!pack_ids(ids, n, t.id_arena(), value, extra)) continue;
      const PretokenKey key = make_pretoken_key(bytes, content.size());
      t.pretoken_cache().insert(key.lo, key.hi, pretoken_hash(key.lo, key.hi), value, extra);
    }
  }
  // Seeding runs after the restore loop, so for a token that stays added, the entries it writes
  // are not overwritten by a restored one.
  seed_added_tokens(t.added_tokens, encoder, t.pretoken_cache(), t.id_arena());
}

void add_special_token(Tokenizer& t, std::string content, uint32_t id) {
  // Copy the shared vocabulary before changing it, so forks never see the change.
  if (id >= t.vocab->size() || t.vocab->entries[id]->empty()) {
    auto vocab = std::make_shared<Vocabulary>(*t.vocab);
    if (id >= vocab->size()) vocab->entries.resize(size_t(id) + 1, make_shared_bytes(""));
    if (vocab->entries[id]->empty()) {
      SharedBytes entry = make_shared_bytes(content);
      vocab->entries[id] = entry;
      auto encoder = std::make_shared<EncoderMap>(*t.encoder);
      encoder->set(entry, id);
      t.encoder = std::move(encoder);
    }
    t.vocab = std::move(vocab);
  }

  std::vector<std::pair<std::string, uint32_t>> tokens;
  tokens.reserve(t.added_tokens.size() + 1);
  // The new token goes last, so an existing token of equal length keeps its place ahead of it in
  // the tie order.
  for (const AddedToken& tok : t.added_tokens) tokens.emplace_back(*tok.content, tok.id);
  tokens.emplace_back(std::move(content), id);
  set_added_tokens(t, std::move(tokens));
}

}  // namespace vornalith
