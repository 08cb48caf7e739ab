// Word splitting and word encoding of the SentencePiece encoder.
//
// A segment is cut into words only where no merge can cross: before "▁" (or a run of them, when
// no token holds "▁" after another character), and before a split byte X after a byte P when no
// token holds the pair P, X. Each word is then merged on its own and remembered in the scratch:
// a direct-mapped cache answers a repeated short word with one multiply, one shift and one 16-byte
// comparison, and the maps behind it remember every word the scratch has seen.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "bpe/id_arena.h"
#include "bpe/sentencepiece.h"
#include "pretokenize/unicode.h"
#include "util/error.h"

namespace vornalith {

namespace {

// Words of up to this many bytes (a prefixed word's leading " " included) have a WordKey.
constexpr size_t kShortWordBytes = 15;
// A cache slot is the top 20 bits of a multiplicative hash of the key.
constexpr unsigned kSlotShift = 64 - 20;
static_assert((size_t(1) << (64 - kSlotShift)) == SP_WORD_CACHE_SLOTS);
// Bytes of text classified per step of the candidate scan.
constexpr size_t kScanBlock = 32;

// The bytes of a word's key: " " and the word with the prefix, else the word, less a leading "▁"
// (which the key's flag then stands for).
struct KeyBytes {
  std::string_view rest;
  bool prefixed;
  bool metaspace;
  size_t size() const { return rest.size() + (prefixed ? 1 : 0); }
};

KeyBytes key_bytes(std::string_view word, bool prefixed) {
  const bool metaspace = !prefixed && word.starts_with(kMetaspace);
  return {metaspace ? word.substr(kMetaspace.size()) : word, prefixed, metaspace};
}

WordKey make_word_key(const KeyBytes& k, bool space_mode) {
  uint8_t bytes[16] = {};
  size_t len = 0;
  if (k.prefixed) bytes[len++] = ' ';
  std::memcpy(bytes + len, k.rest.data(), k.rest.size());
  len += k.rest.size();
  WordKey key;
  std::memcpy(&key.lo, bytes, 8);
  std::memcpy(&key.hi, bytes + 8, 8);
  key.hi |= uint64_t(len) << 56;
  if (space_mode) key.hi |= kSpaceModeKey;
  if (k.metaspace) key.hi |= kMetaspaceKey;
  return key;
}

size_t cache_slot(const WordKey& key) {
  return size_t(((key.hi ^ key.lo) * kFibonacciMultiplier) >> kSlotShift);
}

void append_span(const SpEncodeScratch& scratch, WordSpan span, TokenIds& out) {
  const uint32_t* ids = scratch.id_arena.data() + span.offset;
  out.insert(out.end(), ids, ids + span.count);
}

void fill_slot(WordSlot& slot, const WordKey& key, WordSpan span, const uint32_t* ids) {
  slot.key = key;
  slot.count = span.count;
  if (span.count <= kInlineWordIds) {
    for (uint32_t i = 0; i < span.count; ++i) slot.ids[i] = ids[i];
  } else {
    slot.ids[0] = span.offset;
  }
}

void append_slot(const SpEncodeScratch& scratch, const WordSlot& slot, TokenIds& out) {
  if (slot.count <= kInlineWordIds) {
    out.insert(out.end(), slot.ids, slot.ids + slot.count);
  } else {
    append_span(scratch, WordSpan{slot.ids[0], slot.count}, out);
  }
}

// A word's cache key and slot, computed ahead of its lookup so that the slot can be fetched while
// earlier words are encoded.
struct WordProbe {
  WordKey key;
  size_t slot;
  bool short_key;
};

WordProbe probe_word(std::string_view word, bool prefix_flag, bool space_mode) {
  WordProbe probe{};
  const KeyBytes bytes = key_bytes(word, prefix_flag);
  probe.short_key = bytes.size() <= kShortWordBytes;
  if (probe.short_key) {
    probe.key = make_word_key(bytes, space_mode);
    probe.slot = cache_slot(probe.key);
  }
  return probe;
}

void encode_probed_word(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                        std::string_view word, bool prefix_flag, bool space_mode,
                        const WordProbe& probe, TokenIds& out) {
  const bool short_key = probe.short_key;
  const WordKey& key = probe.key;
  const size_t slot = probe.slot;
  if (short_key) {
    const WordSlot& cached = scratch.word_cache[slot];
    if (cached.key == key) {
      append_slot(scratch, cached, out);
      return;
    }
    if (!scratch.short_word_map.empty()) {
      auto it = scratch.short_word_map.find(key);
      if (it != scratch.short_word_map.end()) {
        fill_slot(scratch.word_cache[slot], key, it->second,
                  scratch.id_arena.data() + it->second.offset);
        append_span(scratch, it->second, out);
        return;
      }
    }
  } else {
    std::string& long_key = scratch.word_buf;
    long_key.clear();
    if (prefix_flag) long_key += ' ';
    long_key += word;
    long_key += char(space_mode ? 1 : 0);
    if (!scratch.long_word_map.empty()) {
      auto it = scratch.long_word_map.find(std::string_view(long_key));
      if (it != scratch.long_word_map.end()) {
        append_span(scratch, it->second, out);
        return;
      }
    }
  }

  std::vector<uint32_t>& symbols = scratch.symbol_buf;
  symbols.clear();
  if (prefix_flag) symbols.insert(symbols.end(), model.space_ids.begin(), model.space_ids.end());
  word_initial_symbols(model, word, space_mode, symbols);
  merge_piece(model.merges, symbols);
  out.insert(out.end(), symbols.begin(), symbols.end());

  std::vector<uint32_t>& arena = scratch.id_arena;
  // Spans are 32-bit offsets into the arena, as the id arena's are: a word that would end past
  // them is output, not remembered.
  if (uint64_t(arena.size()) + symbols.size() > kArenaIdLimit) return;
  const WordSpan span{uint32_t(arena.size()), uint32_t(symbols.size())};
  arena.insert(arena.end(), symbols.begin(), symbols.end());
  if (short_key) {
    scratch.short_word_map.insert_or_assign(key, span);
    fill_slot(scratch.word_cache[slot], key, span, symbols.data());
  } else {
    scratch.long_word_map.insert_or_assign(scratch.word_buf, span);
  }
}

// Words are encoded this many at a time: their cache slots are fetched first, so that the misses
// of a batch overlap instead of stalling one after the other.
constexpr size_t kWordLookahead = 16;

// The places of a block of the text whose bytes may start a cut, as a bit mask.
class CandidateScan {
 public:
  CandidateScan(const SentencePieceBPE& model, bool space_mode) {
    size_t n = 0;
    wanted_[n++] = _mm_set1_epi8(char(0xE2));
    if (space_mode) wanted_[n++] = _mm_set1_epi8(' ');
    for (const uint8_t b : model.split_bytes) {
      if (b != 0) wanted_[n++] = _mm_set1_epi8(char(b));
    }
    count_ = n;
  }

  uint32_t block(const uint8_t* at) const {
    return half(at) | (half(at + 16) << 16);
  }

 private:
  uint32_t half(const uint8_t* at) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hits = _mm_cmpeq_epi8(v, wanted_[0]);
    for (size_t i = 1; i < count_; ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, wanted_[i]));
    return uint32_t(_mm_movemask_epi8(hits));
  }

  __m128i wanted_[10];
  size_t count_ = 0;
};

class WordCutter {
 public:
  WordCutter(const SentencePieceBPE& model, SpEncodeScratch& scratch, std::string_view text,
             bool prefix_flag, bool space_mode, TokenIds& out)
      : model_(model),
        scratch_(scratch),
        text_(text),
        bytes_(reinterpret_cast<const uint8_t*>(text.data())),
        prefix_flag_(prefix_flag),
        space_mode_(space_mode),
        out_(out) {}

  void candidate(size_t c) {
    const uint8_t b = bytes_[c];
    if (b == ' ' && space_mode_) {
      metaspace(c, 1);
    } else if (b == 0xE2) {
      if (c + 2 < text_.size() && bytes_[c + 1] == 0x96 && bytes_[c + 2] == 0x81) metaspace(c, 3);
    } else if (c != pos_) {
      uint8_t before = bytes_[c - 1];
      if (space_mode_ && before == ' ') before = 0x81;  // the last byte of the "▁" it stands for
      if (row_has(model_.split_rows[b], before)) emit(c);
    }
  }

  void finish() {
    if (pos_ < text_.size()) emit(text_.size());
    flush();
  }

 private:
  void metaspace(size_t c, size_t length) {
    if (c != pos_ && (model_.word_split == kSplitBeforeEach || c != run_end_) &&
        !(model_.word_split == kNoWordSplit && after_blocker(c))) {
      emit(c);
    }
    run_end_ = c + length;
  }

  // Whether the character that ends right before c is one that some token holds before "▁".
  bool after_blocker(size_t c) const {
    size_t start = c - 1;
    while (start > pos_ && (bytes_[start] & 0xC0) == 0x80 && c - start < 4) --start;
    const uint8_t lead = bytes_[start];
    uint32_t cp = lead;
    if (lead >= 0x80) {
      const size_t length = c - start;
      cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      for (size_t i = start + 1; i < c; ++i) cp = (cp << 6) | (bytes_[i] & 0x3F);
    }
    const std::vector<uint32_t>& blockers = model_.metaspace_cut_blockers;
    return std::binary_search(blockers.begin(), blockers.end(), cp);
  }

  void emit(size_t end) {
    Pending& p = pending_[pending_count_++];
    p.word = text_.substr(pos_, end - pos_);
    p.prefixed = prefix_flag_ && first_;
    p.probe = probe_word(p.word, p.prefixed, space_mode_);
    if (p.probe.short_key) __builtin_prefetch(&scratch_.word_cache[p.probe.slot]);
    if (pending_count_ == kWordLookahead) flush();
    first_ = false;
    pos_ = end;
  }

  void flush() {
    for (size_t i = 0; i < pending_count_; ++i) {
      const Pending& p = pending_[i];
      encode_probed_word(model_, scratch_, p.word, p.prefixed, space_mode_, p.probe, out_);
    }
    pending_count_ = 0;
  }

  struct Pending {
    std::string_view word;
    bool prefixed;
    WordProbe probe;
  };

  const SentencePieceBPE& model_;
  SpEncodeScratch& scratch_;
  std::string_view text_;
  const uint8_t* bytes_;
  bool prefix_flag_;
  bool space_mode_;
  TokenIds& out_;
  size_t pos_ = 0;
  bool first_ = true;
  size_t run_end_ = std::string_view::npos;
  Pending pending_[kWordLookahead];
  size_t pending_count_ = 0;
};

}  // namespace

void split_words(const SentencePieceBPE& model, SpEncodeScratch& scratch, std::string_view text,
                 bool prefix_flag, bool space_mode, TokenIds& out) {
  const CandidateScan scan(model, space_mode);
  WordCutter cutter(model, scratch, text, prefix_flag, space_mode, out);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  auto visit = [&](size_t base, uint32_t mask) {
    for (; mask != 0; mask &= mask - 1) cutter.candidate(base + unsigned(__builtin_ctz(mask)));
  };
  size_t at = 0;
  for (; at + kScanBlock <= n; at += kScanBlock) visit(at, scan.block(bytes + at));
  if (at < n) {
    // The last bytes are copied into a zeroed block: loads never leave the text.
    uint8_t tail[kScanBlock] = {};
    std::memcpy(tail, bytes + at, n - at);
    visit(at, scan.block(tail) & ((uint32_t(1) << (n - at)) - 1));
  }
  cutter.finish();
}

void word_initial_symbols(const SentencePieceBPE& model, std::string_view word, bool space_mode,
                          std::vector<uint32_t>& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const size_t n = word.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      if (b == ' ' && space_mode) {
        out.insert(out.end(), model.space_ids.begin(), model.space_ids.end());
      } else if (model.ascii_ids[b].present) {
        out.push_back(model.ascii_ids[b].id);
      }
      ++i;
      continue;
    }
    const size_t length = std::min(utf8_sequence_length(b), n - i);
    const std::string_view ch = word.substr(i, length);
    if (const uint32_t* id = model.encoder.empty() ? nullptr : model.encoder.find(ch)) {
      out.push_back(*id);
    } else {
      for (size_t k = 0; k < length; ++k) {
        const SpByteId& fallback = model.byte_fallback_ids[bytes[i + k]];
        if (fallback.present) out.push_back(fallback.id);
      }
    }
    i += length;
  }
}

void encode_word_cached(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                        std::string_view word, bool prefix_flag, bool space_mode, TokenIds& out) {
  encode_probed_word(model, scratch, word, prefix_flag, space_mode,
                     probe_word(word, prefix_flag, space_mode), out);
}

}  // namespace vornalith
