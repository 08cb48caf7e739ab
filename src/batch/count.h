// Pretoken counting: how often every kind-0 (r50k) pretoken occurs in the documents of a text,
// whatever tokenizer exists. A text is cut into documents at a separator (the non-empty pieces
// between its occurrences, found from left to right without overlap); each document is
// pretokenized by itself. A large buffer is counted in ranges on the thread pool, one map per
// range, merged in range order. The counts are a PretokenCounts (keys view the text) or, for
// text that goes before the counts do, an OwnedPretokenCounts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "batch/pretoken_counts.h"
#include "input/file_source.h"
#include "pretokenize/fast/r50k.h"

namespace vornalith {

// The separator that cuts documents when the caller gives none.
inline constexpr std::string_view kDefaultDocumentSeparator = "<|endoftext|>";

// One range of the text, counted as one job: the documents of text[start, end), cut by
// `finder` (null: the range is one document).
struct CountJob {
  const SubstringFinder* finder;
  std::string_view text;  // the whole text
  size_t start;
  size_t end;
};

// Calls f(key) with the prepared key of every pretoken of one document, in order; bytes up to
// `readable_end` may be read past a pretoken.
template <class F>
void for_each_pretoken_key(std::string_view document, const char* readable_end, F&& f) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(document.data());
  FastPretokenIter it = make_pretoken_iter(0, r50k_block_path());
  PretokenSpan span;
  while (next_pretoken_r50k(it, bytes, document.size(), span)) {
    f(prepare_key(document.substr(span.start, span.end - span.start), readable_end));
  }
}

// Range boundaries for `threads` jobs: 0, then just after the first separator occurrence at or
// after each len / threads step that the left-to-right split of the whole text takes, then the
// text's length; strictly increasing. Since every boundary follows an occurrence the whole split
// takes, a separator that overlaps itself (such as "\n\n") cuts the same documents for every
// thread count. The empty text has the one range [0, 0).
std::vector<size_t> plan_count_ranges(std::string_view text, std::string_view separator,
                                      size_t threads);

// Counts every non-empty document of the job's range into `counts`.
PretokenCounts& count_pretokens_job(const CountJob& job, PretokenCounts& counts);

// Adds 1 for every pretoken of one document; long keys view the document.
PretokenCounts& count_pretokens_r50k(PretokenCounts& counts, std::string_view document);

// The same with keys that own their bytes: one document of a stream whose text does not outlive
// the count. A long key is copied once, when it is new.
OwnedPretokenCounts& count_document_pretokens(OwnedPretokenCounts& counts,
                                              std::string_view document);

// `left` with `right`'s counts added; an empty `left` simply becomes `right`.
PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right);
OwnedPretokenCounts merge_pretoken_counts(OwnedPretokenCounts left, OwnedPretokenCounts right);

// The same counts with keys that own their bytes (for counts that outlive their text).
OwnedPretokenCounts owned_pretoken_counts(const PretokenCounts& counts);

// Counts the ranges between consecutive boundaries as pool jobs (a single range on the calling
// thread) and merges their maps in range order.
PretokenCounts count_planned_ranges(std::string_view text, std::string_view separator,
                                    const std::vector<size_t>& boundaries);

// The two standard-error lines of a count: "Using {} threads for pretokenization" (the pool's)
// when made, "Pretokenization took {}" by finish().
class CountLines {
 public:
  CountLines();
  void finish() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// The whole count of one buffer over the pool's threads. Never fails.
PretokenCounts count_buffer_pretokens(std::string_view text, std::string_view separator);

// The same with its two lines on standard error.
PretokenCounts count_pretokens_parallel(std::string_view text, std::string_view separator);

}  // namespace vornalith
