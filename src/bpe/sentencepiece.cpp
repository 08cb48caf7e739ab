/*
 * Encodes text with the SentencePiece-style model. encode_with_added_tokens cuts out raw added
 * tokens and hands each gap to sp_encode_segment. That function either takes the fused path
 * straight to split_words, with " " read as "▁", or normalizes the segment, cuts out normalized
 * added tokens, and passes each remaining piece through apply_metaspace and encode_piece. The
 * scratch carries the buffers and word caches of one caller from call to call.
 */
#include "bpe/sentencepiece.h"

#include <algorithm>
#include <optional>

#include "bpe/aho_corasick.h"
#include "bpe/encode.h"
#include "util/error.h"

namespace vornalith {

std::vector<ByteRow> byte_pair_rows_new(const ByteRow& row) {
  // 256 copies of the same row.
  return std::vector<ByteRow>(256, row);
}

std::string sp_debug_text(const SentencePieceBPE& model) {
  return "SentencePieceBPE { vocab_size: " + std::to_string(model.vocab.size()) +
         ", merges_count: " + std::to_string(model.merges.size()) + " }";
}

SpEncodeScratch sp_scratch_new() {
  SpEncodeScratch s;
  // Zeroed memory makes every key (0, 0), which marks an empty slot.
  s.word_cache = zeroed_array<WordSlot>(SP_WORD_CACHE_SLOTS);
  return s;
}

void sp_scratch_trim(SpEncodeScratch& scratch) {
  // The bound the byte-level encoder keeps its merge scratch under; caches are not touched.
  release_if_oversized(scratch.symbol_buf);
  release_if_oversized(scratch.word_buf);
}

// ---- Segments ---------------------------------------------------------------------------------

NormalizedText apply_metaspace(uint8_t metaspace_split, uint8_t prepend_scheme,
                               NormalizedText text, bool first_segment) {
  // With kNoMetaspace, neither replacement nor prepending happens.
  if (metaspace_split == kNoMetaspace) return text;
  const std::string_view in = text.view();
  std::string replaced;
  const bool has_space = in.find(' ') != std::string_view::npos;
  if (has_space) {
    // Each space grows from 1 byte to 3; for example, "a b" (3 bytes) becomes "a▁b" (5 bytes). A
    // text without spaces is not copied here at all.
    replaced.reserve(in.size() + in.size() / 2);
    for (const char c : in) {
      if (c == ' ') {
        replaced += kMetaspace;
      } else {
        replaced += c;
      }
    }
  }
  const std::string_view current = has_space ? std::string_view(replaced) : in;
  // With kPrependFirst on the first segment, "hi" becomes "▁hi", while " hi" becomes "▁hi" through
  // replacement alone and gets no second "▁".
  const bool prepend = (prepend_scheme == kPrependAlways ||
                        (prepend_scheme == kPrependFirst && first_segment)) &&
                       !current.empty() && !current.starts_with(kMetaspace);
  if (prepend) {
    std::string out;
    out.reserve(kMetaspace.size() + current.size());
    out += kMetaspace;
    out += current;
    return NormalizedText(std::move(out));
  }
  if (has_space) return NormalizedText(std::move(replaced));
  // Nothing changed, so the original text is returned without a copy.
  return text;
}

namespace {

// One piece after Metaspace: cut into words, or merged whole when the model cuts nothing.
// (The cuts of a model that merges segments whole, before runs of "▁", give the ids of merging
// the piece whole.)
void encode_piece(const SentencePieceBPE& model, SpEncodeScratch& scratch, std::string_view piece,
                  TokenIds& out) {
  // Here the text already holds "▁", so split_words runs with neither prefix nor space mode.
  if (model.word_split != kNoWordSplit || model.cut_before_metaspace) {
    split_words(model, scratch, piece, false, false, out);
    return;
  }
  std::vector<uint32_t>& symbols = scratch.symbol_buf;
  symbols.clear();
  word_initial_symbols(model, piece, false, symbols);
  merge_piece(model.merges, symbols);
  out.insert(out.end(), symbols.begin(), symbols.end());
}

void encode_metaspace_piece(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                            std::string_view piece, bool first, TokenIds& out) {
  const NormalizedText prepared =
      apply_metaspace(model.metaspace_split, model.prepend_scheme, NormalizedText(piece), first);
  encode_piece(model, scratch, prepared.view(), out);
}

// The normalized text of a segment with the normalized added tokens found in it: at each step the
// token that occurs first (the longest there, the first listed among equals) is cut out.
void encode_with_normalized_tokens(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                                   std::string_view normalized, bool first, TokenIds& out) {
  const AhoCorasick& automaton = *model.normalized_token_automaton;
  size_t rest = 0;
  while (rest < normalized.size()) {
    const std::optional<AcMatch> m = automaton.find_leftmost_longest(normalized, rest);
    if (!m) {
      encode_metaspace_piece(model, scratch, normalized.substr(rest), first, out);
      return;
    }
    if (m->pattern >= model.normalized_added_tokens.size() || m->start < rest ||
        m->end <= m->start || m->end > normalized.size()) {
      internal_failure("already checked that no match error can occur");
    }
    // Every match has passed the range checks above; internal_failure is raised for any other.
    const SpAddedToken& token = model.normalized_added_tokens[m->pattern];
    std::string_view gap = normalized.substr(rest, m->start - rest);
    if (token.lstrip) gap.remove_suffix(trailing_white_space(gap));
    if (!gap.empty()) encode_metaspace_piece(model, scratch, gap, first, out);
    out.push_back(token.id);
    rest = m->end;
    // Example: for an rstrip token "<x>" in "<x>  hi", rest moves past both spaces and the next
    // piece is "hi".
    if (token.rstrip) rest += leading_white_space(normalized.substr(rest));
    // Only text before the segment's first normalized token can count as first for the prepend
    // scheme.
    first = false;
  }
}

}  // namespace

void sp_encode_segment(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                       std::string_view segment, bool first_segment, TokenIds& out) {
  if (model.fused_normalizer != kGeneralRoad) {
    // An empty segment adds no ids.
    if (segment.empty()) return;
    const bool starts_plain = segment[0] != ' ' && !segment.starts_with(kMetaspace);
    bool prefix = false;
    // Case 1 always prefixes; case 2 prefixes only when the segment starts with neither " " nor
    // "▁"; case 3 also requires the first segment; case 0 never prefixes.
    switch (model.fused_normalizer) {
      case 1:
        prefix = true;
        break;
      case 2:
        prefix = starts_plain;
        break;
      case 3:
        prefix = starts_plain && first_segment;
        break;
      default:
        break;
    }
    split_words(model, scratch, segment, prefix, true, out);
    return;
  }

  const NormalizedText normalized = apply_normalizer(model.normalizer, segment);
  // Without normalized added tokens, the whole normalized segment is one Metaspace piece.
  if (!model.normalized_token_automaton) {
    encode_metaspace_piece(model, scratch, normalized.view(), first_segment, out);
    return;
  }
  encode_with_normalized_tokens(model, scratch, normalized.view(), first_segment, out);
}

void encode_with_added_tokens(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                              std::string_view text, TokenIds& out) {
  if (!model.added_token_automaton) {
    sp_encode_segment(model, scratch, text, true, out);
    return;
  }
  const AhoCorasick& automaton = *model.added_token_automaton;
  size_t cursor = 0;
  size_t search_from = 0;
  bool first = true;
  // search_from moves past every match, while cursor moves only past accepted tokens and the white
  // space an rstrip token drops.
  while (search_from < text.size()) {
    const std::optional<AcMatch> m = automaton.find_leftmost_longest(text, search_from);
    if (!m) break;
    if (m->pattern >= model.added_tokens.size() || m->end <= m->start || m->end > text.size()) {
      internal_failure("already checked that no match error can occur");
    }
    search_from = m->end;
    // A match that begins in the white space an rstrip token skipped is ordinary text.
    if (m->start < cursor) continue;
    const SpAddedToken& token = model.added_tokens[m->pattern];
    std::string_view gap = text.substr(cursor, m->start - cursor);
    if (token.lstrip) gap.remove_suffix(trailing_white_space(gap));
    if (!gap.empty()) sp_encode_segment(model, scratch, gap, first, out);
    out.push_back(token.id);
    first = false;
    cursor = m->end;
    if (token.rstrip) cursor += leading_white_space(text.substr(cursor));
  }
  // The text after the last accepted token; if no token matched, this is the whole text, with
  // first still true.
  if (cursor < text.size()) sp_encode_segment(model, scratch, text.substr(cursor), first, out);
}

void encode_no_normalize(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                         std::string_view text, TokenIds& out) {
  // Unlike the other paths, no Metaspace rule is applied, so spaces go to the words unchanged.
  encode_piece(model, scratch, text, out);
}

}  // namespace vornalith
