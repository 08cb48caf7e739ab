/*
 * Lays a batch's rows into one padded matrix. The settings are checked first and give a truncation
 * budget. One walk over row_lengths then finds each row's start in `ids` and its real length, and
 * checks that the rows cover the buffer exactly. The width is the longest real length, or
 * max_length when padding to it; the cell count is checked for overflow before the single
 * allocation. Each row is then filled on its own by fill_padded_row, serially or on the pool.
 */
#include "batch/padded_matrix.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "util/pool.h"

namespace vornalith {

namespace {

// The budget when truncation is off, so min(budget, len) keeps every id.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// The largest allocation the address space can hold (malloc refuses anything larger, and numpy
// indexes arrays with a signed size).
constexpr uint64_t kMaxMatrixBytes = uint64_t(std::numeric_limits<std::ptrdiff_t>::max());

// Per-row arrays indexed by row number, shared read-only by every filler; real_lengths are the
// matrix's own lengths.
struct RowPlan {
  const uint32_t* ids;
  const uint64_t* row_lengths;
  const uint64_t* starts;
  const uint64_t* real_lengths;
  uint64_t budget;
  uint64_t width;
};

// Writes row i into its `width` cells: padding, prefix, kept ids, suffix, padding. With a pad id of
// 0 the cells come zeroed and the padding is not written.
void fill_padded_row(const RowPlan& plan, const PadSettings& s, size_t i, uint32_t* row) {
  const uint64_t len = plan.row_lengths[i];
  const uint64_t kept = std::min(plan.budget, len);
  const uint64_t real = plan.real_lengths[i];
  // With left padding the content ends at the last cell: width 10 and real 6 put it in cells 4..9.
  const uint64_t offset = s.pad_left ? plan.width - real : 0;
  // Calloc already zeroed the cells, so padding with 0 needs no writes.
  if (s.pad_id != 0) {
    std::fill(row, row + offset, s.pad_id);
    std::fill(row + offset + real, row + plan.width, s.pad_id);
  }
  uint32_t* at = row + offset;
  if (!s.prefix.empty()) std::memcpy(at, s.prefix.data(), s.prefix.size() * sizeof(uint32_t));
  at += s.prefix.size();
  // Left truncation skips the row's first len - kept ids: len 12 and budget 8 start the copy at
  // starts[i] + 4.
  const uint64_t first = plan.starts[i] + (s.truncate_left ? len - kept : 0);
  if (kept != 0) std::memcpy(at, plan.ids + first, kept * sizeof(uint32_t));
  at += kept;
  if (!s.suffix.empty()) std::memcpy(at, s.suffix.data(), s.suffix.size() * sizeof(uint32_t));
}

// "8.00 TiB": a byte count in the largest binary unit that keeps the number at least 1.
std::string binary_size_text(uint64_t bytes) {
  constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  constexpr double kUnitStep = 1024;
  double value = double(bytes);
  size_t unit = 0;
  // The unit index stops at EiB, which is large enough for any uint64_t count (below 16 EiB).
  while (value >= kUnitStep && unit + 1 < std::size(kUnits)) {
    value /= kUnitStep;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

// Every refusal is returned before anything is allocated, so a refused call leaves nothing behind.
Result<PaddedMatrix, PaddedMatrixRefusal> build_padded_matrix(std::span<const uint32_t> ids,
                                                              std::span<const uint64_t> row_lengths,
                                                              const PadSettings& settings,
                                                              bool parallel) {
  auto refuse = [](std::string text) {
    return PaddedMatrixRefusal{PaddedMatrixRefusal::Kind::Settings, std::move(text)};
  };
  const uint64_t special = settings.prefix.size() + settings.suffix.size();
  uint64_t budget = kUnlimited;
  if (settings.truncate) {
    if (!settings.max_length) return refuse("truncate requires max_length");
    if (*settings.max_length < special) {
      return refuse("max_length=" + std::to_string(*settings.max_length) +
                         " leaves no room for the " + std::to_string(special) +
                         " special tokens added per sequence");
    }
    // Prefix and suffix count against max_length: max_length 512 with one id of each keeps at most
    // 510 ids per row.
    budget = *settings.max_length - special;
  }

  const size_t rows = row_lengths.size();
  PaddedMatrix matrix;
  matrix.lengths.resize(rows);
  std::vector<uint64_t> starts(rows);
  uint64_t offset = 0;
  uint64_t longest = 0;
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t len = row_lengths[i];
    // This compares against the ids still left rather than computing offset + len, so a huge
    // length cannot wrap the sum.
    if (len > ids.size() - offset) {
      internal_failure("row " + std::to_string(i) + " of " + std::to_string(len) +
                       " ids runs past the batch's " + std::to_string(ids.size()) + " ids");
    }
    starts[i] = offset;
    offset += len;
    // Example: len 700, budget 510 and two special ids give a real length of 512.
    const uint64_t real = special + std::min(budget, len);
    matrix.lengths[i] = real;
    longest = std::max(longest, real);
  }
  if (offset != ids.size()) {
    internal_failure("the rows hold " + std::to_string(offset) + " ids but the batch has " +
                     std::to_string(ids.size()));
  }

  uint64_t width = longest;
  if (settings.pad_to_max_length) {
    if (!settings.max_length) return refuse("pad_to_max_length requires max_length");
    // With truncation, longest is at most budget + special = max_length, so this refusal only
    // fires when truncation is off.
    if (longest > *settings.max_length) {
      return refuse(
          "a sequence is " + std::to_string(longest) +
          " ids long but padding to max_length=" + std::to_string(*settings.max_length) +
          " was requested without truncation; enable truncation or raise "
          "max_length");
    }
    width = *settings.max_length;
  }
  matrix.width = width;

  uint64_t cells = 0, bytes = 0;
  // Both products are checked, so an overflowing rows × width is caught rather than wrapping to a
  // small allocation.
  if (__builtin_mul_overflow(uint64_t(rows), width, &cells) ||
      __builtin_mul_overflow(cells, uint64_t(sizeof(uint32_t)), &bytes) ||
      bytes > kMaxMatrixBytes) {
    internal_failure(kPaddedMatrixTooLarge);
  }
  // No rows or zero width leaves ids empty, and no zero-size allocation is requested.
  if (cells == 0) return matrix;

  void* memory = settings.pad_id == 0 ? std::calloc(cells, sizeof(uint32_t)) : std::malloc(bytes);
  if (memory == nullptr) {
    return PaddedMatrixRefusal{PaddedMatrixRefusal::Kind::Memory,
                               "Unable to allocate " + binary_size_text(bytes) +
                                   " for a padded matrix of shape (" + std::to_string(rows) + ", " +
                                   std::to_string(width) + ") and data type uint32"};
  }
  matrix.ids = TokenIds::adopt(static_cast<uint32_t*>(memory), cells, cells);

  const RowPlan plan{ids.data(), row_lengths.data(), starts.data(), matrix.lengths.data(), budget,
                     width};
  uint32_t* cells_data = matrix.ids.data();
  // Row i writes only cells i*width .. (i+1)*width - 1, so ranges filled on different threads
  // never overlap.
  const auto fill_rows = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) fill_padded_row(plan, settings, i, cells_data + i * width);
  };
  if (parallel) {
    pool::parallel_for(rows, fill_rows);
  } else {
    fill_rows(0, rows);
  }
  return matrix;
}

}  // namespace vornalith
