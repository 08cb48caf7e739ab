#include "load_tokenizer/hf.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bpe/added_tokens.h"
#include "bpe/pretoken_cache.h"
#include "load_tokenizer/byte_level.h"
#include "load_tokenizer/split_patterns.h"

namespace vornalith {

namespace {

// Whether the normalizer asks for NFC; any step other than NFC is refused.
Result<bool> check_bpe_normalizer(const hf::NormalizerJson& node) {
  if (node.type == "NFC") return true;
  if (node.type != "Sequence") return ErrorReport("Unsupported normalizer type: " + node.type);
  bool nfc = false;
  for (const auto& member : node.normalizers) {
    Result<bool> member_nfc = check_bpe_normalizer(member);
    if (!member_nfc) return std::move(member_nfc).error();
    nfc = nfc || member_nfc.value();
  }
  return nfc;
}

// Stripping the text around an added token changes the pieces between tokens.
std::optional<ErrorReport> refuse_stripping_added_tokens(const std::vector<hf::AddedToken>& added) {
  for (const hf::AddedToken& token : added) {
    if (!token.lstrip && !token.rstrip) continue;
    const char* which =
        token.lstrip && token.rstrip ? "lstrip and rstrip" : (token.lstrip ? "lstrip" : "rstrip");
    return ErrorReport("Unsupported added token: " + quoted_text(token.content) + " (id " +
                       std::to_string(token.id) + ") with " + which + " true");
  }
  return std::nullopt;
}

// Rewrites the cache entry of every short vocabulary entry for ignore_merges: a pretoken that is
// a vocabulary entry becomes its single id.
void refresh_cache_for_ignore_merges(Tokenizer& t) {
  unshare_learned(t);
  t.ignore_merges = true;
  const EncoderMap& encoder = *t.encoder;
  for (const SharedBytes& entry : t.vocab->entries) {
    const size_t len = entry->size();
    if (len < 1 || len > 15) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry->data());
    uint32_t ids[16] = {};
    const size_t n = short_piece_ids(t.remap_table(), t.pair_ranks.get(), *t.merge_map,
                                     /*ignore_merges=*/true, encoder, bytes, len, ids);
    uint64_t value, extra;
    if (!pack_ids(ids, n, t.id_arena(), value, extra)) {
      internal_failure("a single id below the id bound always fits a cache slot");
    }
    const PretokenKey key = make_pretoken_key(bytes, len);
    t.pretoken_cache().insert(key.lo, key.hi, pretoken_hash(key.lo, key.hi), value, extra);
  }
  seed_added_tokens(t.added_tokens, encoder, t.pretoken_cache(), t.id_arena());
}

}  // namespace

std::optional<ErrorReport> refuse_ids_out_of_bound(const hf::TokenizerJson& doc) {
  auto out_of_bound = [](uint32_t id) {
    return ErrorReport("Unsupported token id: " + std::to_string(id) + " (expected ids below " +
                       std::to_string(kMaxTokenIdBound) + ")");
  };
  uint32_t max_id = 0;
  for (const auto& [text, id] : doc.model.vocab) max_id = std::max(max_id, id);
  if (max_id >= kMaxTokenIdBound) return out_of_bound(max_id);
  for (const hf::AddedToken& token : doc.added_tokens) {
    if (token.id >= kMaxTokenIdBound) return out_of_bound(token.id);
  }
  return std::nullopt;
}

void fill_added_token_slots(std::vector<SharedBytes>& vocab,
                            const std::vector<hf::AddedToken>& added) {
  SharedBytes empty;
  for (const hf::AddedToken& token : added) {
    if (token.id >= vocab.size()) {
      if (!empty) empty = make_shared_bytes("");
      vocab.resize(size_t(token.id) + 1, empty);
    }
    if (vocab[token.id]->empty()) vocab[token.id] = make_shared_bytes(token.content);
  }
}

Result<Tokenizer> load_hf_bpe(const hf::TokenizerJson& doc) {
  const hf::Model& model = doc.model;
  if (model.type != "BPE") {
    return ErrorReport("Unsupported model type: " + model.type + " (expected BPE)");
  }
  if (model.byte_fallback) {
    return ErrorReport("byte_fallback tokenizers should use load_hf_sentencepiece instead");
  }

  // Vocabulary, in id order: where two strings stand for the same bytes the higher id is the one
  // merges resolve to, as it is the one the encoder gives (and a byte-level spelling, which is
  // what the reference meets in text, sorts after a raw one in every real file).
  std::vector<std::pair<uint32_t, const std::string*>> entries;  // (id, string)
  entries.reserve(model.vocab.size());
  for (const auto& [text, id] : model.vocab) entries.emplace_back(id, &text);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  if (auto refused = refuse_ids_out_of_bound(doc)) return std::move(*refused);
  const uint32_t max_id = entries.empty() ? 0 : entries.back().first;

  const SharedBytes empty = make_shared_bytes("");
  Vocabulary vocab;
  vocab.entries.assign(size_t(max_id) + 1, empty);
  EncoderMap by_bytes;  // resolves merge parts; not the tokenizer's encoder
  by_bytes.ids.reserve(entries.size());
  by_bytes.owners.reserve(entries.size());
  std::string decoded;
  for (const auto& [id, text] : entries) {
    byte_level_decode(*text, decoded);
    SharedBytes bytes = make_shared_bytes(decoded);
    vocab.entries[id] = bytes;
    by_bytes.set(bytes, id);
  }
  entries = {};

  // Added tokens take the ids that no vocabulary string holds, with their own bytes.
  fill_added_token_slots(vocab.entries, doc.added_tokens);

  // Merges. The engine ranks a merge by the id it gives, so the file's order must agree with it.
  MergeMap merge_map;
  merge_map.reserve(model.merges.size());
  std::string left, right;
  std::optional<uint32_t> highest_merged;
  for (const auto& [left_text, right_text] : model.merges) {
    byte_level_decode(left_text, left);
    byte_level_decode(right_text, right);
    const uint32_t* l = by_bytes.find(left);
    const uint32_t* r = by_bytes.find(right);
    if (!l || !r) continue;
    left += right;
    const uint32_t* merged = by_bytes.find(left);
    if (!merged) continue;
    if (!merge_map.try_emplace(pair_key(*l, *r), *merged).second) continue;
    if (highest_merged && *merged < *highest_merged) {
      const std::string pair[] = {left_text, right_text};
      return ErrorReport("Unsupported merge order: " + debug_list(pair) + " gives id " +
                         std::to_string(*merged) + " after an earlier merge gave id " +
                         std::to_string(*highest_merged) +
                         " (expected merges sorted by the id they give)");
    }
    highest_merged = *merged;
  }
  by_bytes = EncoderMap();

  Result<std::unique_ptr<ByteRemapping>> remap = build_byte_remapping(vocab);
  if (!remap) return std::move(remap).error();

  // The remaining checks read only the document; they run before the tokenizer is built so that
  // a refused document costs no tables, in the order their reports take.
  Result<FastPretokenizerKind> kind = choose_pretokenizer_kind(doc.pre_tokenizer);
  if (!kind) return std::move(kind).error();
  bool nfc = false;
  if (doc.normalizer) {
    Result<bool> checked = check_bpe_normalizer(*doc.normalizer);
    if (!checked) return std::move(checked).error();
    nfc = checked.value();
  }
  if (auto refused = refuse_stripping_added_tokens(doc.added_tokens)) return std::move(*refused);

  Tokenizer t = tokenizer_new(std::move(merge_map), std::move(vocab), std::move(remap).value());
  t.pretokenizer_kind = kind.value();
  t.normalize_nfc = nfc;
  if (model.ignore_merges) refresh_cache_for_ignore_merges(t);

  std::vector<std::pair<std::string, uint32_t>> added;
  added.reserve(doc.added_tokens.size());
  for (const hf::AddedToken& token : doc.added_tokens) added.emplace_back(token.content, token.id);
  set_added_tokens(t, std::move(added));
  return t;
}

}  // namespace vornalith
