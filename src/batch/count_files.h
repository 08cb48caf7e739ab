// Pretoken counting of file sources: every document of every file of a source, counted with the
// kind-0 (r50k) rules into one map whose keys own their bytes (no file outlives its own count).
// Files are pool tasks. A plain file is read in large windows cut at document boundaries, each
// counted over the pool as a buffer is; a compressed file is read as a stream of documents shared
// out to the pool in batches. No file is held whole unless it is a single document (or smaller
// than a window).
//
// A file that cannot be opened or read to its end, and a JSON line that cannot be read, fail the
// whole count with "{path}: {text}": a damaged corpus is never counted as if it were complete. A
// document too large for the memory the system grants fails it too, with a memory_refused report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/count.h"
#include "input/file_source.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "util/error.h"

namespace vornalith {

// The kind and the compression as the progress line shows them: Text { separator: None },
// Text { separator: Some([60, 124]) }, Jsonl { field: "text" }; None, Gzip, Zstd.
std::string source_kind_debug_text(const SourceKind& kind);
std::string compression_debug_text(Compression compression);

// Window boundaries of a JSON Lines buffer for `threads` windows: 0, then just after the first
// line feed at or after each len / threads step, then the length; strictly increasing.
std::vector<size_t> plan_jsonl_windows(std::span<const uint8_t> bytes, size_t threads);

// The documents of every window, counted on the pool; or the first line (in file order) that
// cannot be read.
Result<OwnedPretokenCounts, JsonlFailure> count_jsonl_windows(std::span<const uint8_t> bytes,
                                                             const std::vector<size_t>& boundaries,
                                                             std::string_view field);

// A plain file is counted in windows of this many bytes (more where one document is longer),
// each cut at a document boundary (just after a separator occurrence that the split of the whole
// file takes, or after a line feed) and counted over the pool as a buffer is: most files are one
// window, a larger one needs no more memory than a window, and a window's count dwarfs copying
// its keys out. (A stream of documents shares out its batches through one table, which costs
// more per key than a buffer's count; it pays where decompressing runs beside the counting.)
inline constexpr size_t kCountWindowBytes = size_t(1) << 30;

// The documents of a plain file's stream, cut as `kind` says, counted window by window; or the
// read's error, or the first JSON line that cannot be read ("line {n}: {reason}").
Result<OwnedPretokenCounts> count_plain_windows(DecompressingReader& reader,
                                                const SourceKind& kind,
                                                size_t window_bytes = kCountWindowBytes);

// The documents of a file that `reader` reads (decompressed as `compression` says), cut as
// `kind` says and counted on the pool; or the first error of the read (a JSON line's is
// "line {n}: {reason}").
Result<OwnedPretokenCounts> count_file_documents(DecompressingReader& reader,
                                                 const SourceKind& kind, Compression compression);

// One file, read as `kind` says and decompressed as its name says, after the line
// "Processing {path} ({kind}, {compression})" on standard error.
Result<OwnedPretokenCounts> count_file_pretokens(const SourceKind& kind, const std::string& path);

// Every file of the list on the pool (a single file on the calling thread), the maps merged. A
// file after one that failed is not started; the failure is that of the earliest failing path in
// list order, and nothing counted is returned with it.
Result<OwnedPretokenCounts> count_file_sources_parallel(const std::vector<std::string>& paths,
                                                        const SourceKind& kind);

}  // namespace vornalith
