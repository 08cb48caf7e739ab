// SentencePiece-style BPE with byte fallback: the immutable model (`SentencePieceBPE`), the
// mutable encoder state of one user (`SpEncodeScratch`), and encoding a document: raw added
// tokens, then per segment the normalizer (or the fused fast path that leaves the text as it is
// and reads " " as "▁"), the normalized added tokens and the Metaspace rule, then words cut where
// no merge can cross and encoded through the scratch's word caches.
//
// The model is built by the tokenizer.json loader and never changes; any number of threads may
// read it. A scratch belongs to one thread at a time; it only grows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/merge.h"
#include "bpe/mod.h"
#include "bpe/sp_normalizer.h"
#include "util/token_ids.h"
#include "util/zeroed_pages.h"

namespace vornalith {

class AhoCorasick;

struct SpAddedToken {
  std::string content;  // UTF-8, never empty
  uint32_t id;
  bool lstrip;  // White_Space before the token is dropped
  bool rstrip;  // White_Space after the token is dropped
};

// An id that may be missing.
struct SpByteId {
  uint32_t present;
  uint32_t id;
};

// A set of byte values: member b is bit b % 64 of word b / 64.
using ByteRow = std::array<uint64_t, 4>;
inline bool row_has(const ByteRow& row, uint8_t b) { return (row[b >> 6] >> (b & 63)) & 1; }
inline void row_add(ByteRow& row, uint8_t b) { row[b >> 6] |= uint64_t(1) << (b & 63); }

// 256 copies of `row` (zero-filled memory for the empty row).
std::vector<ByteRow> byte_pair_rows_new(const ByteRow& row);

// The bytes before which a word may be cut, in the order of the slots of `split_bytes`.
inline constexpr std::array<uint8_t, 8> SP_SPLIT_CANDIDATES = {'.', ',', '"', ')',
                                                                ';', ':', '!', '?'};

// metaspace_split
inline constexpr uint8_t kMetaspaceNoSplit = 0;
inline constexpr uint8_t kMetaspaceSplit = 1;
inline constexpr uint8_t kNoMetaspace = 2;
// prepend_scheme
inline constexpr uint8_t kPrependNever = 0;
inline constexpr uint8_t kPrependAlways = 1;
inline constexpr uint8_t kPrependFirst = 2;
// word_split
inline constexpr uint8_t kSplitBeforeRuns = 0;  // a run of "▁" starts the word after it
inline constexpr uint8_t kSplitBeforeEach = 1;  // every "▁" starts a word
inline constexpr uint8_t kNoWordSplit = 2;      // a segment is merged whole
// fused_normalizer: 0 to 3 are the fused fast path (see sp_encode_segment), this is the general
// road.
inline constexpr uint8_t kGeneralRoad = 255;

// "▁" (U+2581), which stands for a space in SentencePiece vocabularies.
inline constexpr std::string_view kMetaspace = "\xE2\x96\x81";

struct SentencePieceBPE {
  Vocabulary vocab;                              // by id; byte tokens hold their one byte
  std::vector<SpAddedToken> added_tokens;        // matched in raw text; index = pattern index
  std::vector<SpAddedToken> normalized_added_tokens;  // contents already normalized
  std::vector<NormalizerStep> normalizer;
  std::vector<uint32_t> space_ids;  // the ids of one "▁"
  // Row X: the bytes P such that no token of two or more bytes holds the pair P, X.
  std::vector<ByteRow> split_rows;
  std::array<SpByteId, 256> byte_fallback_ids{};  // the "<0xHH>" tokens
  std::array<SpByteId, 128> ascii_ids{};          // one-byte tokens, else byte fallback
  std::shared_ptr<const AhoCorasick> added_token_automaton;  // null iff no raw added tokens
  // Leftmost-longest over the normalized contents (pattern i = normalized_added_tokens[i]): the
  // earliest occurrence of any of them, the longest there, the first listed among equals.
  std::shared_ptr<const AhoCorasick> normalized_token_automaton;  // null iff none
  SpMergeMap merges;
  EncoderMap encoder;                     // vocabulary bytes -> id; added tokens not entered
  std::array<uint8_t, 8> split_bytes{};  // slot k: SP_SPLIT_CANDIDATES[k] when kept, else 0
  // With kNoWordSplit: the characters that some token holds right before "▁", sorted. When they
  // are few (and no merge names a byte token), a segment is still cut before a run of "▁" that
  // follows any other character, where no merge can cross, so that its words can be cached; the
  // ids are those of merging the segment whole.
  std::vector<uint32_t> metaspace_cut_blockers;
  bool cut_before_metaspace = false;
  uint8_t metaspace_split = kNoMetaspace;
  uint8_t prepend_scheme = kPrependAlways;
  uint8_t word_split = kSplitBeforeRuns;
  uint8_t fused_normalizer = kGeneralRoad;
};

// "SentencePieceBPE { vocab_size: N, merges_count: M }".
std::string sp_debug_text(const SentencePieceBPE& model);

// A word of at most 15 bytes as two words: bytes 0-7 little-endian, bytes 8-14, and in the top
// byte the length with kSpaceModeKey set for a word encoded in space mode. A word that starts
// with "▁" keeps the bytes after it, with kMetaspaceKey set, so that words of up to 15 bytes after
// their "▁" fit. Never (0, 0).
struct WordKey {
  uint64_t lo;
  uint64_t hi;
  bool operator==(const WordKey&) const = default;
};
inline constexpr uint64_t kSpaceModeKey = uint64_t(0x80) << 56;
inline constexpr uint64_t kMetaspaceKey = uint64_t(0x40) << 56;

// A word's ids: id_arena[offset, offset + count).
struct WordSpan {
  uint32_t offset;
  uint32_t count;
};

// Slots of the direct-mapped word cache, taken zeroed, so pages never touched cost nothing.
inline constexpr size_t SP_WORD_CACHE_SLOTS = size_t(1) << 20;

// One slot of the word cache: the key and the word's ids in one 32-byte place, so that a hit reads
// one cache line. Up to kInlineWordIds ids are held in the slot itself; a longer word holds its
// arena offset in ids[0].
inline constexpr uint32_t kInlineWordIds = 3;
struct WordSlot {
  WordKey key;
  uint32_t count;
  uint32_t ids[kInlineWordIds];
};
static_assert(sizeof(WordSlot) == 32);

struct WordKeyHash {
  size_t operator()(const WordKey& k) const noexcept {
    const uint64_t h = (k.lo ^ ((k.hi << 29) | (k.hi >> 35))) * kFibonacciMultiplier;
    return size_t(h ^ (h >> 32));
  }
};

struct SpEncodeScratch {
  std::vector<uint32_t> id_arena;
  ZeroedArray<WordSlot> word_cache;  // SP_WORD_CACHE_SLOTS slots, (0, 0) keys when empty
  std::vector<uint32_t> symbol_buf;
  std::string word_buf;
  boost::unordered_flat_map<WordKey, WordSpan, WordKeyHash> short_word_map;
  // Key: the word's bytes followed by one mode byte (1 in space mode, 0 otherwise).
  boost::unordered_flat_map<std::string, WordSpan, BytesHash, BytesEqual> long_word_map;
};

// A fresh scratch: empty arena, maps and buffers, and the zeroed word cache (32 MiB of address
// space, touched only where words land).
SpEncodeScratch sp_scratch_new();

// Gives back the working buffers after a call that grew them past a few MiB (a very long word);
// the caches keep their entries.
void sp_scratch_trim(SpEncodeScratch& scratch);

// Appends the ids of a document (valid UTF-8) to `out`: raw added tokens, and the segments
// between them through sp_encode_segment. The ids do not depend on what the scratch saw before.
void encode_with_added_tokens(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                              std::string_view text, TokenIds& out);

// Appends the ids of one segment (the text between raw added tokens); `first_segment` is true only
// for the text before the document's first raw added token.
void sp_encode_segment(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                       std::string_view segment, bool first_segment, TokenIds& out);

// The Metaspace rule: every " " becomes "▁", then "▁" is put in front of a non-empty text that
// does not start with one, when the scheme is always, or first for the first segment.
NormalizedText apply_metaspace(uint8_t metaspace_split, uint8_t prepend_scheme,
                               NormalizedText text, bool first_segment);

// Cuts `text` into words and appends each word's ids. In space mode a " " stands for "▁"; with
// `prefix_flag` the first word is encoded as if "▁" preceded it.
void split_words(const SentencePieceBPE& model, SpEncodeScratch& scratch, std::string_view text,
                 bool prefix_flag, bool space_mode, TokenIds& out);

// Appends the initial symbols of a word: a character's token, else its bytes' byte tokens.
void word_initial_symbols(const SentencePieceBPE& model, std::string_view word, bool space_mode,
                          std::vector<uint32_t>& out);

// Appends a word's ids, from the scratch's caches or merged (and then remembered).
void encode_word_cached(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                        std::string_view word, bool prefix_flag, bool space_mode, TokenIds& out);

// A text encoded as it stands: no normalizer, Metaspace or added tokens; " " is an ordinary
// character.
void encode_no_normalize(const SentencePieceBPE& model, SpEncodeScratch& scratch,
                         std::string_view text, TokenIds& out);

}  // namespace vornalith
