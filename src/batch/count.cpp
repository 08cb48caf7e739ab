#include "batch/count.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "util/console.h"
#include "util/pool.h"

namespace vornalith {

std::vector<size_t> plan_count_ranges(std::string_view text, std::string_view separator,
                                      size_t threads) {
  std::vector<size_t> boundaries{0};
  if (!separator.empty() && !text.empty() && threads > 1) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const SubstringFinder finder(separator);
    const size_t chunk = text.size() / threads;
    for (size_t i = 1; i < threads; ++i) {
      const size_t p = i * chunk;
      if (text.size() - p < separator.size()) break;
      // The split of the whole text resumes at the last boundary.
      const size_t resume = boundaries.back();
      const size_t at =
          taken_occurrence(data, text.size(), finder, resume, std::max(p, resume));
      if (at == text.size()) break;
      boundaries.push_back(at + separator.size());
    }
  }
  boundaries.push_back(text.size());
  // Two steps may find the same occurrence, and the text may end with one.
  size_t kept = 1;
  for (size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i] != boundaries[kept - 1]) boundaries[kept++] = boundaries[i];
  }
  boundaries.resize(kept);
  if (boundaries.size() == 1) boundaries.push_back(0);  // the empty text: the one range [0, 0)
  return boundaries;
}

namespace {

// Pretokens are looked up in batches: the lookups of a batch are announced first, so that their
// memory accesses overlap instead of following one another.
constexpr size_t kLookupBatch = 16;

// Adds 1 per pretoken of `document`; bytes up to `readable_end` may be read past a pretoken.
template <KeyForm Form>
void count_document(BasicPretokenCounts<Form>& counts, std::string_view document,
                    const char* readable_end) {
  PreparedKey batch[kLookupBatch];
  size_t n = 0;
  for_each_pretoken_key(document, readable_end, [&](const PreparedKey& key) {
    batch[n] = key;
    counts.prefetch(key.hash);
    if (++n < kLookupBatch) return;
    for (size_t i = 0; i < n; ++i) counts.add(batch[i]);
    n = 0;
  });
  for (size_t i = 0; i < n; ++i) counts.add(batch[i]);
}

}  // namespace

PretokenCounts& count_pretokens_r50k(PretokenCounts& counts, std::string_view document) {
  count_document(counts, document, document.data() + document.size());
  return counts;
}

OwnedPretokenCounts& count_document_pretokens(OwnedPretokenCounts& counts,
                                              std::string_view document) {
  count_document(counts, document, document.data() + document.size());
  return counts;
}

PretokenCounts& count_pretokens_job(const CountJob& job, PretokenCounts& counts) {
  // The rest of the text may be read past a document's last pretoken.
  const char* readable_end = job.text.data() + job.text.size();
  const std::string_view range = job.text.substr(job.start, job.end - job.start);
  if (job.finder == nullptr) {
    if (!range.empty()) count_document(counts, range, readable_end);
    return counts;
  }
  SeparatorSplit documents =
      separator_split(reinterpret_cast<const uint8_t*>(range.data()), range.size(), *job.finder);
  while (const auto document = documents.next()) {
    count_document(counts,
                   {reinterpret_cast<const char*>(document->data()), document->size()},
                   readable_end);
  }
  return counts;
}

namespace {

// Below this many keys in all, two counts merge on the calling thread: a pool job per shard
// would cost more than the merge.
constexpr size_t kParallelMergeKeys = 1 << 16;

template <KeyForm Form>
BasicPretokenCounts<Form> merge_counts(BasicPretokenCounts<Form> left,
                                       BasicPretokenCounts<Form> right) {
  if (left.empty()) return right;
  using Counts = BasicPretokenCounts<Form>;
  auto merge_shard = [&](size_t s) { left.shard(s).absorb(std::move(right.shard(s))); };
  if (left.size() + right.size() < kParallelMergeKeys) {
    for (size_t s = 0; s < Counts::kShards; ++s) merge_shard(s);
  } else {
    pool::run_jobs(Counts::kShards, merge_shard);
  }
  left.size_of_shards();
  return left;
}

// Counts jobs [lo, hi): halves run as two pool jobs, their maps merged with the earlier half on
// the left. A single job runs where it is.
PretokenCounts count_jobs(const std::vector<CountJob>& jobs, size_t lo, size_t hi) {
  if (hi - lo == 1) {
    PretokenCounts counts;
    count_pretokens_job(jobs[lo], counts);
    return counts;
  }
  const size_t mid = lo + (hi - lo) / 2;
  PretokenCounts left, right;
  pool::run_jobs(2, [&](size_t half) {
    if (half == 0) {
      left = count_jobs(jobs, lo, mid);
    } else {
      right = count_jobs(jobs, mid, hi);
    }
  });
  return merge_pretoken_counts(std::move(left), std::move(right));
}

}  // namespace

PretokenCounts merge_pretoken_counts(PretokenCounts left, PretokenCounts right) {
  return merge_counts(std::move(left), std::move(right));
}

OwnedPretokenCounts merge_pretoken_counts(OwnedPretokenCounts left, OwnedPretokenCounts right) {
  return merge_counts(std::move(left), std::move(right));
}

OwnedPretokenCounts owned_pretoken_counts(const PretokenCounts& counts) {
  OwnedPretokenCounts owned;
  // A key lands in the shard of the same number in either form: each shard is copied alone,
  // into a table sized for it at once.
  auto copy_shard = [&](size_t s) {
    OwnedPretokenCounts::Shard& to = owned.shard(s);
    const PretokenCounts::Shard& from = counts.shard(s);
    to.reserve(from.size());
    from.for_each([&](std::string_view key, uint64_t count) {
      to.add(prepare_key(key, key.data() + key.size()), count);
    });
  };
  if (counts.size() < kParallelMergeKeys) {
    for (size_t s = 0; s < PretokenCounts::kShards; ++s) copy_shard(s);
  } else {
    pool::run_jobs(PretokenCounts::kShards, copy_shard);
  }
  owned.size_of_shards();
  return owned;
}

PretokenCounts count_planned_ranges(std::string_view text, std::string_view separator,
                                    const std::vector<size_t>& boundaries) {
  std::optional<SubstringFinder> finder;
  if (!separator.empty()) finder.emplace(separator);
  std::vector<CountJob> jobs;
  jobs.reserve(boundaries.size() - 1);
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    jobs.push_back({finder ? &*finder : nullptr, text, boundaries[i], boundaries[i + 1]});
  }
  return count_jobs(jobs, 0, jobs.size());
}

CountLines::CountLines() : start_(std::chrono::steady_clock::now()) {
  // The lines are reports, not results: a closed standard error does not fail the count.
  print_line_quietly(StdStream::Err, "Using " + std::to_string(pool::thread_count()) +
                                         " threads for pretokenization");
}

void CountLines::finish() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  print_line_quietly(
      StdStream::Err,
      "Pretokenization took " +
          duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

PretokenCounts count_buffer_pretokens(std::string_view text, std::string_view separator) {
  return count_planned_ranges(text, separator,
                              plan_count_ranges(text, separator, pool::thread_count()));
}

PretokenCounts count_pretokens_parallel(std::string_view text, std::string_view separator) {
  const CountLines lines;
  PretokenCounts counts = count_buffer_pretokens(text, separator);
  lines.finish();
  return counts;
}

}  // namespace vornalith
