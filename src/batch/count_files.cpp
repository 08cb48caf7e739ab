#include "batch/count_files.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "input/mod.h"
#include "input/stream.h"
#include "load_tokenizer/json_reader.h"
#include "util/console.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace vornalith {

std::string source_kind_debug_text(const SourceKind& kind) {
  if (const SourceKind::Jsonl* jsonl = kind.jsonl()) {
    return "Jsonl { field: " + quoted_text(jsonl->field) + " }";
  }
  const std::optional<std::string>& separator = kind.text()->separator;
  if (!separator) return "Text { separator: None }";
  std::string text = "Text { separator: Some([";
  for (size_t i = 0; i < separator->size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(uint8_t((*separator)[i]));
  }
  return text + "]) }";
}

std::string compression_debug_text(Compression compression) {
  switch (compression) {
    case Compression::None:
      return "None";
    case Compression::Gzip:
      return "Gzip";
    case Compression::Zstd:
      return "Zstd";
  }
  internal_failure("unknown compression");
}

// ---- JSON Lines held in memory ---------------------------------------------------------------

std::vector<size_t> plan_jsonl_windows(std::span<const uint8_t> bytes, size_t threads) {
  std::vector<size_t> boundaries{0};
  const size_t len = bytes.size();
  const size_t step = threads > 0 ? len / threads : len;
  for (size_t i = 1; i < threads && step > 0; ++i) {
    const size_t p = i * step;
    const void* lf = std::memchr(bytes.data() + p, '\n', len - p);
    if (lf == nullptr) break;
    const size_t after = size_t(static_cast<const uint8_t*>(lf) - bytes.data()) + 1;
    if (after != boundaries.back()) boundaries.push_back(after);
  }
  if (len != boundaries.back()) boundaries.push_back(len);
  return boundaries;
}

namespace {

using JsonlCount = Result<OwnedPretokenCounts, JsonlFailure>;

JsonlCount count_jsonl_window(std::span<const uint8_t> window, std::string_view field) {
  OwnedPretokenCounts counts;
  JsonlState state(window.data(), window.size(), field);
  while (const std::optional<std::string_view> text = next_jsonl_text(state)) {
    count_document_pretokens(counts, *text);
  }
  if (state.failure()) return *state.failure();
  return counts;
}

// Windows [lo, hi) as pool jobs, halves merged with the earlier on the left; a failure in the
// earlier half wins over one in the later.
JsonlCount count_windows(std::span<const uint8_t> bytes, const std::vector<size_t>& boundaries,
                         std::string_view field, size_t lo, size_t hi) {
  if (hi - lo == 1) {
    return count_jsonl_window(bytes.subspan(boundaries[lo], boundaries[lo + 1] - boundaries[lo]),
                              field);
  }
  const size_t mid = lo + (hi - lo) / 2;
  std::optional<JsonlCount> left, right;
  pool::run_jobs(2, [&](size_t half) {
    if (half == 0) {
      left.emplace(count_windows(bytes, boundaries, field, lo, mid));
    } else {
      right.emplace(count_windows(bytes, boundaries, field, mid, hi));
    }
  });
  if (!*left) return std::move(*left);
  if (!*right) return std::move(*right);
  return merge_pretoken_counts(std::move(*left).value(), std::move(*right).value());
}

}  // namespace

JsonlCount count_jsonl_windows(std::span<const uint8_t> bytes,
                               const std::vector<size_t>& boundaries, std::string_view field) {
  if (boundaries.size() < 2) return OwnedPretokenCounts();
  return count_windows(bytes, boundaries, field, 0, boundaries.size() - 1);
}

// ---- One file --------------------------------------------------------------------------------

namespace {

std::string failure_text(const std::string& path, const std::string& text) {
  return utf8_lossy(path) + ": " + text;
}

Result<OwnedPretokenCounts> count_plain_file(const SourceKind& kind, const std::string& path) {
  Result<LoadedFile> file = map_file(path);
  if (!file) return ErrorReport(failure_text(path, file.error().message()));
  const std::span<const uint8_t> bytes = file.value().view();
  if (const SourceKind::Jsonl* jsonl = kind.jsonl()) {
    if (bytes.empty()) return OwnedPretokenCounts();
    JsonlCount counts = count_jsonl_windows(
        bytes, plan_jsonl_windows(bytes, pool::thread_count()), jsonl->field);
    if (!counts) return ErrorReport(jsonl_failure_message({path}, {bytes}, counts.error()));
    return std::move(counts).value();
  }
  const std::optional<std::string>& separator = kind.text()->separator;
  // The keys view the mapping: they are copied before it goes.
  return owned_pretoken_counts(
      count_pretokens_parallel({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                               separator.value_or(std::string())));
}

// Counts every document `stream` yields; the stream's error if it ends with one.
template <class Stream>
Result<OwnedPretokenCounts> count_stream(Stream stream) {
  OwnedPretokenCounts counts;
  for (;;) {
    Result<std::optional<std::string_view>> document = stream.next();
    if (!document) return std::move(document).error();
    if (!document.value()) return counts;
    count_document_pretokens(counts, *document.value());
  }
}

Result<OwnedPretokenCounts> count_compressed_file(const SourceKind& kind, const std::string& path,
                                                  Compression compression) {
  Result<std::unique_ptr<DecompressingReader>> opened =
      compression == Compression::Gzip ? open_gz_source(path) : open_zst_source(path);
  if (!opened) return ErrorReport(failure_text(path, opened.error().message()));
  DecompressingReader& reader = *opened.value();
  Result<OwnedPretokenCounts> counts =
      kind.jsonl() != nullptr
          ? count_stream(stream_jsonl_texts(reader, kind.jsonl()->field))
          : count_stream(stream_separator_split(
                reader, kind.text()->separator.value_or(std::string())));
  if (!counts) return ErrorReport(failure_text(path, counts.error().message()));
  return counts;
}

}  // namespace

Result<OwnedPretokenCounts> count_file_pretokens(const SourceKind& kind, const std::string& path) {
  const Compression compression = classify_source_path(path).compression;
  // Written before the file is opened, so that a file that fails is named too.
  print_line_quietly(StdStream::Err, "Processing " + utf8_lossy(path) + " (" +
                                         source_kind_debug_text(kind) + ", " +
                                         compression_debug_text(compression) + ")");
  if (compression == Compression::None) return count_plain_file(kind, path);
  return count_compressed_file(kind, path, compression);
}

// ---- A list of files -------------------------------------------------------------------------

namespace {

class SourcesCount {
 public:
  SourcesCount(const std::vector<std::string>& paths, const SourceKind& kind)
      : paths_(paths), kind_(kind) {}

  // Files [lo, hi), halves as pool jobs; a failure in the earlier half wins over anything in the
  // later one, and a failure in the later one over counts in the earlier.
  Result<OwnedPretokenCounts> count(size_t lo, size_t hi) {
    if (hi - lo == 1) return count_one(lo);
    const size_t mid = lo + (hi - lo) / 2;
    std::optional<Result<OwnedPretokenCounts>> left, right;
    pool::run_jobs(2, [&](size_t half) {
      if (half == 0) {
        left.emplace(count(lo, mid));
      } else {
        right.emplace(count(mid, hi));
      }
    });
    if (!*left) return std::move(*left);
    if (!*right) return std::move(*right);
    return merge_pretoken_counts(std::move(*left).value(), std::move(*right).value());
  }

 private:
  Result<OwnedPretokenCounts> count_one(size_t i) {
    // A file after one that failed is not started: the count fails whatever it holds. Files
    // before it still run, so the failure reported is the earliest in list order.
    if (i > first_failed_.load(std::memory_order_relaxed)) return OwnedPretokenCounts();
    Result<OwnedPretokenCounts> counts = count_file_pretokens(kind_, paths_[i]);
    if (!counts) {
      size_t seen = first_failed_.load(std::memory_order_relaxed);
      while (i < seen && !first_failed_.compare_exchange_weak(seen, i)) {
      }
    }
    return counts;
  }

  const std::vector<std::string>& paths_;
  const SourceKind& kind_;
  std::atomic<size_t> first_failed_{std::numeric_limits<size_t>::max()};
};

}  // namespace

Result<OwnedPretokenCounts> count_file_sources_parallel(const std::vector<std::string>& paths,
                                                        const SourceKind& kind) {
  if (paths.empty()) return OwnedPretokenCounts();
  SourcesCount sources(paths, kind);
  return sources.count(0, paths.size());
}

}  // namespace vornalith
