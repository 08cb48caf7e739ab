#include "load_tokenizer/sentencepiece.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "bpe/aho_corasick.h"
#include "load_tokenizer/json_reader.h"
#include "pretokenize/unicode.h"
#include "util/utf8.h"

namespace vornalith {

namespace {

// A byte token is "<0x", two characters, ">".
constexpr size_t kByteTokenLength = 6;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string byte_token_text(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "<0x%02X>", unsigned(b));
  return text;
}

std::string sp_token_bytes(std::string_view text) {
  if (const auto b = parse_byte_token(text)) return std::string(1, char(*b));
  return std::string(text);
}

const uint32_t* sp_vocab_lookup(const EncoderMap& encoder, std::string_view text) {
  return encoder.find(sp_token_bytes(text));
}

// Whether a normalizer step turns every space into text without spaces.
bool is_space_replace(const NormalizerStep& step) {
  const auto* replace = std::get_if<ReplaceStep>(&step);
  return replace && replace->pattern == " " && replace->content.find(' ') == std::string::npos;
}

// metaspace_split and prepend_scheme from the pre-tokenizer (the model's normalizer already read).
Status read_pre_tokenizer(const std::optional<hf::PreTokenizerJson>& pre_tokenizer,
                          SentencePieceBPE& model) {
  const std::vector<NormalizerStep>& normalizer = model.normalizer;
  model.metaspace_split = kNoMetaspace;
  if (!pre_tokenizer) return ok_status();
  const hf::PreTokenizerJson& top = *pre_tokenizer;
  const hf::PreTokenizerJson* metaspace = nullptr;
  if (top.type == "Metaspace") {
    metaspace = &top;
  } else if (top.type == "Sequence" && top.pretokenizers.size() == 1 &&
             top.pretokenizers[0].type == "Metaspace") {
    metaspace = &top.pretokenizers[0];
  } else if (top.type == "Split" && top.pattern && top.pattern->string == " " &&
             top.behavior == "MergedWithPrevious" &&
             std::any_of(normalizer.begin(), normalizer.end(),
                         is_space_replace)) {
    // The normalizer has turned every space into text without spaces: the Split finds nothing.
    return ok_status();
  }
  if (!metaspace) {
    return ErrorReport("Unsupported pre_tokenizer type for SentencePiece tokenizers: " + top.type);
  }
  Result<std::pair<bool, uint8_t>> settings = parse_metaspace(*metaspace);
  if (!settings) return std::move(settings).error();
  model.metaspace_split = settings.value().first ? kMetaspaceSplit : kMetaspaceNoSplit;
  model.prepend_scheme = settings.value().second;
  return ok_status();
}

// Mends the silent loss of text: every byte that valid UTF-8 can hold must have a token, either
// a one-byte token (ASCII only, as characters) or a byte token.
std::optional<ErrorReport> refuse_byte_gaps(const SentencePieceBPE& model) {
  for (unsigned b = 0; b < 256; ++b) {
    const bool in_utf8 = b < 0xC0 || (b >= 0xC2 && b <= 0xF4);
    if (!in_utf8 || model.byte_fallback_ids[b].present) continue;
    const char c = char(b);
    if (b < 0x80 && model.encoder.find(std::string_view(&c, 1))) continue;
    return ErrorReport("byte_fallback is set but the vocab has no " + byte_token_text(uint8_t(b)) +
                       " byte token");
  }
  return std::nullopt;
}

// A cut before "▁" after any character but a few is kept for models that otherwise merge segments
// whole; with more than this many such characters the segments stay whole.
constexpr size_t kMaxCutBlockers = 64;

// The characters that stand right before "▁" (and are not "▁") in the vocabulary's valid UTF-8
// entries, sorted and without repeats.
std::vector<uint32_t> metaspace_cut_blockers(const Vocabulary& vocab) {
  std::vector<uint32_t> blockers;
  for (const SharedBytes& entry : vocab.entries) {
    const std::string_view text = *entry;
    size_t at = text.find(kMetaspace, 1);
    if (at == std::string_view::npos) continue;
    if (!valid_utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) continue;
    for (; at != std::string_view::npos; at = text.find(kMetaspace, at + 1)) {
      size_t start = at - 1;
      while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
      const std::string_view ch = text.substr(start, at - start);
      if (ch == kMetaspace) continue;
      const auto* b = reinterpret_cast<const uint8_t*>(ch.data());
      blockers.push_back(b[0] < 0x80 ? b[0] : decode_utf8_char_unchecked(b).code_point);
    }
  }
  std::sort(blockers.begin(), blockers.end());
  blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());
  return blockers;
}

// Whether a merge names a byte token: its merged token's bytes are then not the bytes of its
// parts, and the cut rules, which reason about the bytes of tokens, do not hold for it.
bool merges_name_byte_tokens(const hf::Model& m) {
  return std::any_of(m.merges.begin(), m.merges.end(), [](const auto& pair) {
    return parse_byte_token(pair.first) || parse_byte_token(pair.second);
  });
}

uint8_t fused_code(const SentencePieceBPE& model) {
  if (model.word_split == kNoWordSplit || !model.normalized_added_tokens.empty()) {
    return kGeneralRoad;
  }
  const std::vector<NormalizerStep>& steps = model.normalizer;
  const bool metaspace = model.metaspace_split != kNoMetaspace;
  const uint8_t scheme_code = model.prepend_scheme == kPrependNever    ? 0
                              : model.prepend_scheme == kPrependAlways ? 2
                                                                       : 3;
  if (!metaspace && steps.empty()) return kGeneralRoad;
  if (steps.empty()) return scheme_code;
  if (steps.size() == 1 && is_space_to_metaspace_replace(steps[0])) {
    return metaspace ? scheme_code : 0;
  }
  if (steps.size() == 2) {
    const auto* prepend = std::get_if<PrependStep>(&steps[0]);
    if (prepend && prepend->prepend == kMetaspace && is_space_to_metaspace_replace(steps[1])) {
      return model.metaspace_split == kMetaspaceSplit ? kGeneralRoad : 1;
    }
  }
  return kGeneralRoad;
}

void build_split_tables(SentencePieceBPE& model) {
  model.split_rows = byte_pair_rows_new(ByteRow{});
  model.split_bytes.fill(0);
  if (model.word_split == kNoWordSplit) return;
  std::vector<ByteRow> pairs = byte_pair_rows_new(ByteRow{});
  for (const SharedBytes& entry : model.vocab.entries) {
    for (size_t i = 1; i < entry->size(); ++i) {
      row_add(pairs[uint8_t((*entry)[i - 1])], uint8_t((*entry)[i]));
    }
  }
  for (size_t k = 0; k < SP_SPLIT_CANDIDATES.size(); ++k) {
    const uint8_t x = SP_SPLIT_CANDIDATES[k];
    ByteRow row{};
    for (unsigned p = 0; p < 256; ++p) {
      if (!row_has(pairs[p], x)) row_add(row, uint8_t(p));
    }
    if (row == ByteRow{}) continue;
    model.split_bytes[k] = x;
    model.split_rows[x] = row;
  }
}

}  // namespace

std::optional<uint8_t> parse_byte_token(std::string_view text) {
  if (text.size() != kByteTokenLength || !text.starts_with("<0x") || text.back() != '>') {
    return std::nullopt;
  }
  const char a = text[3], b = text[4];
  if (a == '+') {
    const int low = hex_digit(b);
    return low < 0 ? std::nullopt : std::optional<uint8_t>(uint8_t(low));
  }
  const int high = hex_digit(a), low = hex_digit(b);
  if (high < 0 || low < 0) return std::nullopt;
  return uint8_t(high * 16 + low);
}

Result<std::pair<bool, uint8_t>> parse_metaspace(const hf::PreTokenizerJson& metaspace) {
  if (metaspace.replacement && *metaspace.replacement != kMetaspace) {
    return ErrorReport("Unsupported Metaspace replacement: Some(" +
                       quoted_text(*metaspace.replacement) + ") (expected \"\xE2\x96\x81\")");
  }
  uint8_t scheme = kPrependAlways;
  if (!metaspace.prepend_scheme) {
    if (metaspace.add_prefix_space == false) scheme = kPrependNever;
  } else if (*metaspace.prepend_scheme == "always") {
    scheme = kPrependAlways;
  } else if (*metaspace.prepend_scheme == "never") {
    scheme = kPrependNever;
  } else if (*metaspace.prepend_scheme == "first") {
    scheme = kPrependFirst;
  } else {
    return ErrorReport("Unsupported Metaspace prepend_scheme: " + *metaspace.prepend_scheme);
  }
  return std::make_pair(metaspace.split.value_or(true), scheme);
}

Result<SentencePieceBPE> load_hf_sentencepiece(const hf::TokenizerJson& doc) {
  const hf::Model& m = doc.model;
  if (m.type != "BPE") return ErrorReport("Unsupported model type: " + m.type + " (expected BPE)");
  if (!m.byte_fallback) return ErrorReport("Only byte_fallback tokenizers are supported");

  // Ids size the tables: one far beyond any real vocabulary is refused before anything is built.
  if (auto refused = refuse_ids_out_of_bound(doc)) return std::move(*refused);
  std::vector<std::pair<uint32_t, const std::string*>> byte_tokens, plain_tokens;
  uint32_t max_id = 0;
  for (const auto& [text, id] : m.vocab) {
    (parse_byte_token(text) ? byte_tokens : plain_tokens).emplace_back(id, &text);
    max_id = std::max(max_id, id);
  }

  SentencePieceBPE model;
  model.vocab.entries.assign(size_t(max_id) + 1, make_shared_bytes(""));
  model.encoder.ids.reserve(m.vocab.size());
  model.encoder.owners.reserve(m.vocab.size());
  // Byte tokens first, so that a plain token with the same bytes keeps its id in the encoder.
  // Within each group a fixed order (by id, then text) decides between equal bytes.
  auto by_id = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  };
  std::sort(byte_tokens.begin(), byte_tokens.end(), by_id);
  std::sort(plain_tokens.begin(), plain_tokens.end(), by_id);
  for (const auto* group : {&byte_tokens, &plain_tokens}) {
    for (const auto& [id, text] : *group) {
      SharedBytes bytes = make_shared_bytes(sp_token_bytes(*text));
      model.vocab.entries[id] = bytes;
      model.encoder.set(bytes, id);
    }
  }

  bool any_byte_token = false;
  for (unsigned b = 0; b < 256; ++b) {
    auto it = m.vocab.find(byte_token_text(uint8_t(b)));
    if (it == m.vocab.end()) continue;
    model.byte_fallback_ids[b] = SpByteId{1, it->second};
    any_byte_token = true;
  }
  if (!any_byte_token) {
    return ErrorReport("byte_fallback is set but the vocab has no <0xHH> byte tokens");
  }
  if (auto refused = refuse_byte_gaps(model)) return std::move(*refused);

  model.merges.reserve(m.merges.size());
  for (size_t i = 0; i < m.merges.size(); ++i) {
    const auto& [left, right] = m.merges[i];
    const uint32_t* l = sp_vocab_lookup(model.encoder, left);
    const uint32_t* r = sp_vocab_lookup(model.encoder, right);
    const uint32_t* merged = l && r ? sp_vocab_lookup(model.encoder, left + right) : nullptr;
    if (!merged) continue;
    // Ranks past the "no merge" value would be taken for none; no real list comes near it.
    if (i >= kNoMerge) break;
    model.merges.try_emplace(pair_key(*l, *r), SpMerge{*merged, uint32_t(i)});
  }

  if (doc.normalizer) {
    Status built = build_normalizer_steps(*doc.normalizer, model.normalizer);
    if (!built) return std::move(built).error();
  }
  if (Status read = read_pre_tokenizer(doc.pre_tokenizer, model); !read) {
    return std::move(read).error();
  }

  // Added tokens. An empty content would match everywhere (raw) or never let the text advance
  // (normalized): such tokens are dropped, as the reference ignores them.
  for (const hf::AddedToken& token : doc.added_tokens) {
    SpAddedToken added{token.content, token.id, token.lstrip, token.rstrip};
    if (!token.normalized) {
      if (!added.content.empty()) model.added_tokens.push_back(std::move(added));
      continue;
    }
    const NormalizedText normalized = apply_normalizer(model.normalizer, added.content);
    added.content = std::string(normalized.view());
    if (!added.content.empty()) model.normalized_added_tokens.push_back(std::move(added));
  }
  fill_added_token_slots(model.vocab.entries, doc.added_tokens);
  for (auto [tokens, automaton] :
       {std::pair{&model.added_tokens, &model.added_token_automaton},
        std::pair{&model.normalized_added_tokens, &model.normalized_token_automaton}}) {
    if (tokens->empty()) continue;
    std::vector<std::string_view> patterns;
    patterns.reserve(tokens->size());
    for (const SpAddedToken& token : *tokens) patterns.emplace_back(token.content);
    auto built = AhoCorasick::build(patterns);
    if (!built) return ErrorReport("added-token automaton: " + built.error().message());
    *automaton = std::move(built).value();
  }

  if (const uint32_t* id = model.encoder.find(kMetaspace)) {
    model.space_ids = {*id};
  } else {
    for (const char c : kMetaspace) {
      const SpByteId& fallback = model.byte_fallback_ids[uint8_t(c)];
      if (fallback.present) model.space_ids.push_back(fallback.id);
    }
  }
  for (unsigned b = 0; b < 128; ++b) {
    const char c = char(b);
    const uint32_t* id = model.encoder.find(std::string_view(&c, 1));
    model.ascii_ids[b] = id ? SpByteId{1, *id} : model.byte_fallback_ids[b];
  }

  if (model.metaspace_split == kMetaspaceSplit) {
    model.word_split = kSplitBeforeEach;
  } else {
    // Words split before runs of "▁" unless an entry holds "▁" right after another character.
    std::vector<uint32_t> blockers = metaspace_cut_blockers(model.vocab);
    model.word_split = blockers.empty() ? kSplitBeforeRuns : kNoWordSplit;
    if (!blockers.empty() && blockers.size() <= kMaxCutBlockers && !merges_name_byte_tokens(m)) {
      model.metaspace_cut_blockers = std::move(blockers);
      model.cut_before_metaspace = true;
    }
  }
  model.fused_normalizer = fused_code(model);
  build_split_tables(model);
  return model;
}

}  // namespace vornalith
