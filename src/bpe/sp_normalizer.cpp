/*
 * Runs a list of normalizer steps over UTF-8 text and maps text through a double-array trie of
 * replacements. apply_normalizer feeds each step either the caller's text or the previous step's
 * output, keeping two strings and swapping them, so a step that changes nothing costs no copy. The
 * precompiled step groups text into extended grapheme clusters with utf8proc's stateful break rule
 * and looks up each cluster whole or character by character through charsmap_lookup. Its ASCII
 * table, "\r\n" answer and fast-path flag come from build_precompiled_step, and precompiled relies
 * on them for bytes it does not send through the trie.
 */
#include "bpe/sp_normalizer.h"

#include <emmintrin.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "pretokenize/unicode.h"

namespace vornalith {

// ---- The character map ------------------------------------------------------------------------

namespace {

constexpr uint32_t kLeafBit = 0x80000000u;
constexpr uint32_t kHasLeafBit = 0x100u;
constexpr uint32_t kShiftBit = 0x200u;
constexpr uint32_t kLabelMask = 0x800000FFu;  // a leaf unit's top bit never matches a byte
constexpr uint32_t kValueMask = 0x7FFFFFFFu;
// The offset base occupies bits 10 and up; the shift flag scales it by 256.
constexpr unsigned kOffsetShift = 10;
constexpr unsigned kShiftedBy = 8;  // the offset base of a unit with the shift flag, in bits

uint64_t unit_offset(uint32_t unit) {
  // Example: unit 0xC41 has offset field 3 and no shift flag, giving 3; unit 0xE41 sets the flag,
  // giving 3 << 8 = 768.
  return uint64_t(unit >> kOffsetShift) << ((unit & kShiftBit) ? kShiftedBy : 0);
}

// A cluster this long or longer is mapped character by character, never as a whole.
constexpr size_t kWholeClusterLimit = 6;

// A lead byte below 0x80 is a whole character, so the UTF-8 table is consulted only for multibyte
// leads.
size_t char_length(uint8_t lead) { return lead < 0x80 ? 1 : utf8_sequence_length(lead); }

// ASCII bytes skip the decoder; `length` reports the byte length of the character at `at`.
uint32_t code_point_at(std::string_view text, size_t at, size_t& length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (bytes[at] < 0x80) {
    length = 1;
    return bytes[at];
  }
  const Utf8Char c = decode_utf8_char(bytes, text.size(), at);
  length = c.length;
  return c.code_point;
}

void append_mapped_cluster(const Charsmap& map, std::string_view cluster, std::string& out) {
  // A short cluster is tried whole first, so a mapping for a base character plus combining marks
  // can apply; otherwise, or when the whole cluster is not held, each character is looked up
  // alone.
  if (cluster.size() < kWholeClusterLimit) {
    if (auto replacement = charsmap_lookup(map, cluster)) {
      out += *replacement;
      return;
    }
  }
  size_t length = 0;
  for (size_t at = 0; at < cluster.size(); at += length) {
    // The clamp keeps a truncated sequence at the cluster's end from reaching past it.
    length = std::min(char_length(uint8_t(cluster[at])), cluster.size() - at);
    const std::string_view ch = cluster.substr(at, length);
    if (auto replacement = charsmap_lookup(map, ch)) {
      out += *replacement;
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::optional<std::string_view> charsmap_lookup(const Charsmap& map, std::string_view key) {
  const std::vector<uint32_t>& units = map.trie_units;
  if (units.empty()) return std::nullopt;
  // Unit 0 is the root; its offset base gives the first node to XOR labels into.
  uint64_t node = unit_offset(units[0]);
  for (const char c : key) {
    const uint8_t b = uint8_t(c);
    // A NUL byte ends the key as in a C string, so a key starting with NUL finds nothing.
    if (b == 0) break;
    // A child's index is its parent's base XOR the label byte.
    node ^= b;
    if (node >= units.size()) break;
    const uint32_t unit = units[node];
    // The label check confirms the slot belongs to this parent; the leaf bit in the mask keeps
    // leaf units from ever matching.
    if ((unit & kLabelMask) != b) break;
    node ^= unit_offset(unit);
    // Returning at the first leaf reached is what makes the answer the shortest held prefix.
    if (!(unit & kHasLeafBit) || node >= units.size()) continue;
    const uint32_t leaf = units[node];
    const uint64_t start = leaf & kValueMask;
    if (!(leaf & kLeafBit) || start >= map.replacement_texts.size()) continue;
    const std::string_view texts(map.replacement_texts);
    // The replacement runs to the next NUL, or to the end of the blob when none follows.
    const size_t end = texts.find('\0', start);
    return texts.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  return std::nullopt;
}

// Every unit with the top bit set is checked as a leaf, and its start must be in range and not a
// UTF-8 continuation byte.
bool charsmap_is_sound(const Charsmap& map) {
  if (map.trie_units.empty()) return false;
  const std::string& texts = map.replacement_texts;
  for (const uint32_t unit : map.trie_units) {
    if (!(unit & kLeafBit)) continue;
    const uint64_t start = unit & kValueMask;
    if (start >= texts.size()) return false;
    if ((uint8_t(texts[start]) & 0xC0) == 0x80) return false;  // inside a character
  }
  return true;
}

void charsmap_normalize(const Charsmap& map, std::string_view text, std::string& out) {
  if (text.empty()) return;
  size_t length = 0;
  uint32_t previous = code_point_at(text, 0, length);
  size_t cluster_start = 0;
  utf8proc_int32_t state = 0;
  // The first character has no predecessor to break against, so the loop starts after it.
  for (size_t at = length; at < text.size(); at += length) {
    const uint32_t cp = code_point_at(text, at, length);
    // `state` carries across calls so rules spanning several characters, such as
    // regional-indicator pairs, are honoured.
    if (utf8proc_grapheme_break_stateful(utf8proc_int32_t(previous), utf8proc_int32_t(cp),
                                         &state)) {
      append_mapped_cluster(map, text.substr(cluster_start, at - cluster_start), out);
      cluster_start = at;
    }
    previous = cp;
  }
  // The text is non-empty, so a final cluster always remains to flush.
  append_mapped_cluster(map, text.substr(cluster_start), out);
}

PrecompiledStep build_precompiled_step(Charsmap map) {
  PrecompiledStep step;
  // Byte 0 never gets an entry: the lookup stops at a NUL at once.
  for (int b = 0; b < 128; ++b) {
    const char c = char(b);
    const auto replacement = charsmap_lookup(map, std::string_view(&c, 1));
    // Identity answers are not stored, so ascii_map holds only bytes the map changes.
    if (!replacement || *replacement == std::string_view(&c, 1)) continue;
    step.ascii_map[b] = std::string(*replacement);
    // Only a changed printable byte disables the fast path; control bytes are looked up
    // individually anyway.
    if (b >= 0x20 && b <= 0x7E) step.printable_ascii_unchanged = false;
  }
  if (const auto crlf = charsmap_lookup(map, "\r\n")) step.crlf_replacement = std::string(*crlf);
  step.charsmap = std::move(map);
  return step;
}

bool is_space_to_metaspace_replace(const NormalizerStep& step) {
  const auto* replace = std::get_if<ReplaceStep>(&step);
  // Matches only the exact pattern " " with content U+2581 in UTF-8.
  return replace && replace->pattern == " " && replace->content == "\xE2\x96\x81";
}

// ---- White space ------------------------------------------------------------------------------

namespace {

bool is_white_space(uint32_t cp) {
  return coarse_class(coarse_classes(), cp) == kCoarseWhiteSpace;
}

}  // namespace

size_t leading_white_space(std::string_view text) {
  size_t at = 0, length = 0;
  while (at < text.size() && is_white_space(code_point_at(text, at, length))) at += length;
  return at;
}

size_t trailing_white_space(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
    size_t length = 0;
    if (!is_white_space(code_point_at(text, start, length))) break;
    end = start;
  }
  return text.size() - end;
}

// ---- The steps --------------------------------------------------------------------------------

namespace {

// Each step writes its result into `out` and returns true, or returns false when it leaves the
// text unchanged (then `out` is untouched).

bool prepend(const PrependStep& step, std::string_view text, std::string& out) {
  // An empty text gets no prefix and is reported unchanged.
  if (text.empty()) return false;
  out.reserve(step.prepend.size() + text.size());
  out += step.prepend;
  out += text;
  return true;
}

// The empty pattern occurs at every character boundary of a non-empty text, the start and the
// end included (a search that resumed after each occurrence would never advance).
bool replace_empty_pattern(std::string_view content, std::string_view text, std::string& out) {
  if (text.empty()) return false;
  // Content is inserted once per character plus once at the end; example: "ab" with "-" becomes
  // "-a-b-".
  out.reserve(text.size() + (text.size() + 1) * content.size());
  size_t length = 0;
  for (size_t at = 0; at < text.size(); at += length) {
    length = std::min(char_length(uint8_t(text[at])), text.size() - at);
    out += content;
    out += text.substr(at, length);
  }
  out += content;
  return true;
}

bool replace(const ReplaceStep& step, std::string_view text, std::string& out) {
  const std::string_view pattern(step.pattern);
  if (pattern.empty()) return replace_empty_pattern(step.content, text, out);
  size_t at = text.find(pattern);
  if (at == std::string_view::npos) return false;
  // A one-byte to one-byte replacement keeps the length, so it is done in place over a copy.
  if (pattern.size() == 1 && step.content.size() == 1) {
    const char from = pattern[0], to = step.content[0];
    out.assign(text);
    for (char& c : out) c = c == from ? to : c;
    return true;
  }
  out.reserve(text.size());
  size_t copied = 0;
  while (at != std::string_view::npos) {
    out.append(text.substr(copied, at - copied));
    out += step.content;
    // Searching resumes after the match, so matches never overlap: "aaa" with pattern "aa"
    // replaces once and keeps the last "a".
    copied = at + pattern.size();
    at = text.find(pattern, copied);
  }
  out.append(text.substr(copied));
  return true;
}

bool replace_space_runs(const ReplaceSpaceRunsStep& step, std::string_view text,
                        std::string& out) {
  // Without two adjacent spaces nothing changes; single spaces are always kept.
  if (text.find("  ") == std::string_view::npos) return false;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text[at] != ' ') {
      out += text[at++];
      continue;
    }
    size_t end = at;
    while (end < text.size() && text[end] == ' ') ++end;
    // Example: "a   b" becomes "a", content, "b".
    if (end - at >= 2) {
      out += step.content;
    } else {
      out += ' ';
    }
    at = end;
  }
  return true;
}

bool strip(const StripStep& step, std::string_view text, std::string& out) {
  const size_t left = step.strip_left ? leading_white_space(text) : 0;
  // Right is skipped once left has consumed the whole text, so all-white-space input yields an
  // empty string rather than a negative length.
  const size_t right = step.strip_right && left < text.size() ? trailing_white_space(text) : 0;
  if (left == 0 && right == 0) return false;
  out.assign(text.substr(left, text.size() - left - right));
  return true;
}

bool printable_ascii(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The first position at or after `at` whose byte is not printable ASCII, or the text's size.
// Loads 16 bytes at a time while 16 lie inside the text.
size_t next_non_printable(const uint8_t* text, size_t size, size_t at) {
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (at + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    // Signed compares: bytes of 0x80 and above are negative, so they count as below 0x20.
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del));
    const unsigned mask = unsigned(_mm_movemask_epi8(bad));
    // The lowest set bit of the mask is the first offending byte of the block.
    if (mask) return at + unsigned(__builtin_ctz(mask));
    at += 16;
  }
  while (at < size && printable_ascii(text[at])) ++at;
  return at;
}

bool precompiled(const PrecompiledStep& step, std::string_view text, std::string& out) {
  // A changed printable byte forces the whole text through the map.
  if (!step.printable_ascii_unchanged) {
    charsmap_normalize(step.charsmap, text, out);
    return true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t l = 0;
  size_t r = next_non_printable(bytes, n, 0);
  // Text made only of printable ASCII is unchanged and `out` stays untouched.
  if (r == n) return false;
  out.reserve(n);
  for (;;) {
    if (r == n) {
      out.append(text.substr(l));
      return true;
    }
    if (bytes[r] >= 0x80) {
      // The printable byte before a character may join its grapheme cluster: it travels along.
      const size_t s0 = r > l ? r - 1 : r;
      out.append(text.substr(l, s0 - l));
      size_t s = r;
      // The run spans non-ASCII bytes and each printable ASCII byte that borders them; it stops at
      // a control byte or DEL. Example: "xéy" goes to the map as the single piece "xéy".
      while (s < n) {
        const uint8_t b = bytes[s];
        if (b < 0x20 || b == 0x7F) break;
        ++s;
        if (b < 0x80 && !(s < n && bytes[s] >= 0x80)) break;
      }
      charsmap_normalize(step.charsmap, text.substr(s0, s - s0), out);
      l = s;
    } else {
      const uint8_t m = bytes[r];
      out.append(text.substr(l, r - l));
      // CR LF is handled as a pair; without a mapped answer it is copied unchanged.
      if (m == 0x0D && r + 1 < n && bytes[r + 1] == 0x0A) {
        out += step.crlf_replacement ? std::string_view(*step.crlf_replacement) : "\r\n";
        l = r + 2;
      } else {
        // Other control bytes and DEL use the ASCII table, where an empty string deletes the byte.
        if (const auto& mapped = step.ascii_map[m]) {
          out += *mapped;
        } else {
          out += char(m);
        }
        l = r + 1;
      }
    }
    if (l >= n) return true;
    r = next_non_printable(bytes, n, l);
  }
}

bool apply_step(const NormalizerStep& step, std::string_view text, std::string& out) {
  return std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, PrependStep>) {
          return prepend(s, text, out);
        } else if constexpr (std::is_same_v<S, ReplaceStep>) {
          return replace(s, text, out);
        } else if constexpr (std::is_same_v<S, ReplaceSpaceRunsStep>) {
          return replace_space_runs(s, text, out);
        } else if constexpr (std::is_same_v<S, StripStep>) {
          return strip(s, text, out);
        } else {
          // PrecompiledStep is the only variant alternative left for this branch.
          return precompiled(s, text, out);
        }
      },
      step);
}

}  // namespace

NormalizedText apply_normalizer(const std::vector<NormalizerStep>& steps, std::string_view text) {
  std::string current, next;
  bool changed = false;
  for (const NormalizerStep& step : steps) {
    next.clear();
    // A step that returns false leaves `current` as it was, so the next step sees the same input.
    if (!apply_step(step, changed ? std::string_view(current) : text, next)) continue;
    std::swap(current, next);
    changed = true;
  }
  // The unchanged result views the caller's text and is valid only while that text lives.
  return changed ? NormalizedText(std::move(current)) : NormalizedText(text);
}

}  // namespace vornalith
