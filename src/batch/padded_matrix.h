// The padded matrix: the rows of an encoded batch laid into one rectangular, row-major uint32
// matrix, with ids added before and after every row, truncation to a budget that counts them,
// padding to the longest row or to a fixed width, and a choice of side for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Row i is the row_lengths[i] ids that follow rows 0 .. i-1 in `ids`. Settings that do not fit
// together or do not fit the rows give an error whose message is the ValueError text; a matrix
// too large for the address space is an internal failure. With `parallel` the rows are filled on
// the thread pool; the matrix is the same either way.
Result<PaddedMatrix> build_padded_matrix(std::span<const uint32_t> ids,
                                         std::span<const uint64_t> row_lengths,
                                         const PadSettings& settings, bool parallel);

}  // namespace vornalith
