/*
 * Cut points for splitting a long text: CutGuard builds one Aho-Corasick automaton over the spaced
 * added tokens, and split_for_parallel_encode asks it about each candidate space before cutting
 * there.
 */
#include "batch/cut_points.h"

#include <algorithm>

#include "bpe/aho_corasick.h"
#include "pretokenize/fast/ascii.h"

namespace vornalith {

CutGuard::CutGuard(const std::vector<std::string_view>& specials) {
  std::vector<std::string_view> needles;
  for (std::string_view s : specials) {
    if (s.find(' ') == std::string_view::npos) continue;
    needles.push_back(s);
    max_len_ = std::max(max_len_, s.size());
  }
  // With no spaced token, needles_ stays null and straddled always answers false.
  if (needles.empty()) return;
  auto built = AhoCorasick::build(needles);
  if (!built) internal_failure("cut-guard automaton construction cannot fail");
  needles_ = std::move(built).value();
}

CutGuard::~CutGuard() = default;

bool CutGuard::straddled(const uint8_t* text, size_t len, size_t cut) const {
  if (!needles_) return false;
  // Every occurrence that covers both cut - 1 and cut lies in this window.
  const size_t lo = cut >= max_len_ - 1 ? cut - (max_len_ - 1) : 0;
  const size_t hi = std::min(cut + max_len_ - 1, len);
  const std::string_view window(reinterpret_cast<const char*>(text) + lo, hi - lo);
  bool hit = false;
  needles_->for_each_overlapping(window, [&](const AcMatch& m) {
    hit = lo + m.start < cut && cut < lo + m.end;
    // Returning false ends the scan at the first straddling match.
    return !hit;
  });
  return hit;
}

std::vector<ByteRange> split_for_parallel_encode(const uint8_t* text, size_t len, size_t piece_size,
                                                 const CutGuard& guard) {
  std::vector<ByteRange> ranges;
  // A piece_size of 0 is taken as 1, so cur starts at 1 or more and text[cur - 1] is in range.
  const size_t step = piece_size ? piece_size : 1;
  size_t prev = 0;
  size_t cur = prev + step;
  // cur + 1 < len keeps text[cur + 1] readable. The final range takes whatever remains, and may be
  // shorter than step.
  while (cur + 1 < len) {
    const bool cut = text[cur] == ' ' && (ascii_letter(text[cur - 1]) || ascii_digit(text[cur - 1])) &&
                     ascii_letter(text[cur + 1]) && !guard.straddled(text, len, cur);
    if (cut) {
      ranges.push_back({prev, cur});
      prev = cur;
      cur = prev + step;
    } else {
      ++cur;
    }
  }
  ranges.push_back({prev, len});
  return ranges;
}

}  // namespace vornalith
