// The padded matrix: the rows of an encoded batch laid into one rectangular, row-major uint32
// matrix, with ids added before and after every row, truncation to a budget that counts them,
// padding to the longest row or to a fixed width, and a choice of side for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/token_ids.h"

namespace vornalith {

// How rows become the matrix; the fields of a PadTruncate.
struct PadSettings {
  std::optional<uint64_t> max_length;  // truncation limit and/or fixed width
  std::vector<uint32_t> prefix;        // written before every row's ids
  std::vector<uint32_t> suffix;        // written after them
  uint32_t pad_id = 0;                 // every cell no row content covers
  bool pad_to_max_length = false;      // width = max_length instead of the longest row
  bool truncate = false;               // rows, prefix and suffix included, cut to max_length
  bool pad_left = false;               // padding before the content instead of after it
  bool truncate_left = false;          // truncation keeps a row's last ids instead of its first
};

struct PaddedMatrix {
  TokenIds ids;                   // rows × width cells, row-major
  std::vector<uint64_t> lengths;  // each row's real length: prefix, kept ids and suffix
  uint64_t width = 0;
};

// The fixed text of a matrix whose size in bytes does not fit the address space.
inline constexpr const char* kPaddedMatrixTooLarge =
    "the padded matrix is too large for the address space";

// Why no matrix was built: settings that do not fit together or do not fit the rows (the
// caller's ValueError), or cells whose memory the system refused (its MemoryError). The size was
// asked for by the caller, so running short of it ends the call, not the process.
struct PaddedMatrixRefusal {
  enum class Kind : uint8_t { Settings, Memory };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }
};

// Row i is the row_lengths[i] ids that follow rows 0 .. i-1 in `ids`. A matrix too large for the
// address space is an internal failure. The cells are allocated last, after every check; when the
// allocation is refused nothing stays allocated. With `parallel` the rows are filled on the
// thread pool; the matrix is the same either way.
Result<PaddedMatrix, PaddedMatrixRefusal> build_padded_matrix(std::span<const uint32_t> ids,
                                                              std::span<const uint64_t> row_lengths,
                                                              const PadSettings& settings,
                                                              bool parallel);

}  // namespace vornalith
