// Where a long document may be cut for parallel encoding: the ids of the pieces, encoded one by
// one and concatenated, equal the ids of the whole text, for every pretokenizer kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vornalith {

class AhoCorasick;

struct ByteRange {
  size_t start;
  size_t end;
};

// The added tokens that could straddle a cut: those containing a space (a cut is a space between
// a letter or digit and a letter, so a token without a space cannot cover one).
class CutGuard {
 public:
  explicit CutGuard(const std::vector<std::string_view>& specials);
  ~CutGuard();
  // True when some occurrence of a guarded token (overlapping ones included) straddles `cut`.
  bool straddled(const uint8_t* text, size_t len, size_t cut) const;

 private:
  std::shared_ptr<const AhoCorasick> needles_;
  size_t max_len_ = 0;
};

// Consecutive ranges covering text[0, len): every cut is a space with an ASCII letter or digit
// before it and an ASCII letter after it, at least `piece_size` bytes after the previous cut, and
// straddled by no occurrence of a guarded token. At least one range.
std::vector<ByteRange> split_for_parallel_encode(const uint8_t* text, size_t len, size_t piece_size,
                                                 const CutGuard& guard);

}  // namespace vornalith
