#include "batch/count_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

// Documents of a stream are counted in batches of about this many bytes: a batch takes a
// millisecond or more to count, long beside the cost of taking it.
constexpr size_t kCountBatchBytes = size_t(256) << 10;
// A round of reading fills this many batches per counting thread, which take them one at a time:
// batches of different text count at different speeds, and many small ones even out where one
// per thread would leave the round waiting for the slowest.
constexpr size_t kBatchesPerCounter = 4;
// Decompressing and splitting a stream runs several times as fast as counting it: one reader
// keeps about this many counting threads busy, and more would only hold more batches.
constexpr size_t kMaxStreamCounters = 8;
// A counting job hands its pretokens to the shared counts this many per shard at a time: one
// lock per few hundred keys, and few enough that the keys of all shards stay in the cache.
constexpr size_t kKeysPerHandOver = 256;
// How many keys of one shard a job gathers at most while the shard's lock is taken by others.
constexpr size_t kMaxKeysHeld = 16 * kKeysPerHandOver;
// While keys are added, the slot of the one this many places ahead is fetched from memory.
constexpr size_t kPrefetchAhead = 8;

// The counts of one stream, shared by its counting jobs: each shard behind a lock of its own.
class SharedCounts {
 public:
  explicit SharedCounts(OwnedPretokenCounts& counts) : counts_(counts) {}

  void add(size_t s, const std::vector<PreparedKey>& keys) {
    const std::lock_guard<std::mutex> hold(locks_[s]);
    add_locked(s, keys);
  }

  // The same when the shard's lock is free at once; false, adding nothing, when another job
  // holds it.
  bool try_add(size_t s, const std::vector<PreparedKey>& keys) {
    const std::unique_lock<std::mutex> hold(locks_[s], std::try_to_lock);
    if (!hold.owns_lock()) return false;
    add_locked(s, keys);
    return true;
  }

 private:
  void add_locked(size_t s, const std::vector<PreparedKey>& keys) {
    OwnedPretokenCounts::Shard& shard = counts_.shard(s);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kPrefetchAhead < keys.size()) shard.prefetch(keys[i + kPrefetchAhead].hash);
      shard.add(keys[i], 1);
    }
  }

  OwnedPretokenCounts& counts_;
  std::array<std::mutex, OwnedPretokenCounts::kShards> locks_;
};

// The keys of one counting job on their way to the shared counts, gathered by shard so that each
// lock is taken for many keys. Kept from batch to batch: a job allocates nothing per batch.
class KeyHandOver {
 public:
  explicit KeyHandOver(SharedCounts& shared) : shared_(shared) {
    for (std::vector<PreparedKey>& keys : by_shard_) keys.reserve(kKeysPerHandOver);
  }

  // A full shard whose lock another job holds keeps gathering keys, and is handed over at its
  // next multiple of kKeysPerHandOver when the lock is free then: a job waits for a lock only
  // when a shard has gathered kMaxKeysHeld keys.
  void add(const PreparedKey& key) {
    const size_t s = OwnedPretokenCounts::shard_of(key.hash);
    std::vector<PreparedKey>& keys = by_shard_[s];
    keys.push_back(key);
    if (keys.size() % kKeysPerHandOver != 0) return;
    if (keys.size() >= kMaxKeysHeld) {
      hand_over(s);
    } else if (shared_.try_add(s, keys)) {
      keys.clear();
    }
  }

  // Hands over every key still held (long keys view the batch, which is about to change).
  void finish() {
    for (size_t s = 0; s < by_shard_.size(); ++s) {
      if (!by_shard_[s].empty()) hand_over(s);
    }
  }

 private:
  void hand_over(size_t s) {
    shared_.add(s, by_shard_[s]);
    by_shard_[s].clear();
  }

  SharedCounts& shared_;
  std::array<std::vector<PreparedKey>, OwnedPretokenCounts::kShards> by_shard_;
};

// Documents copied out of a stream for one counting job.
struct DocumentBatch {
  std::string bytes;
  std::vector<size_t> ends;  // where each document ends in `bytes`

  // Adds 1 per pretoken of every document.
  void count(KeyHandOver& keys) const {
    const char* readable_end = bytes.data() + bytes.size();
    size_t start = 0;
    for (const size_t end : ends) {
      for_each_pretoken_key(std::string_view(bytes).substr(start, end - start), readable_end,
                            [&](const PreparedKey& key) { keys.add(key); });
      start = end;
    }
    keys.finish();
  }
};

using Batches = std::vector<DocumentBatch>;

// Fills each batch with the stream's next documents (none once the stream has `ended`).
template <class Stream>
Status fill_batches(Stream& stream, Batches& batches, bool& ended) {
  for (DocumentBatch& batch : batches) {
    batch.bytes.clear();
    batch.ends.clear();
    while (!ended && batch.bytes.size() < kCountBatchBytes) {
      Result<std::optional<std::string_view>> document = stream.next();
      if (!document) return std::move(document).error();
      if (!document.value()) {
        ended = true;
        break;
      }
      // The document decides how large the batch grows: memory refused fails the count, as it
      // does for the stream's own buffer.
      try {
        batch.bytes.append(*document.value());
      } catch (const std::bad_alloc&) {
        return memory_refused(batch.bytes.size() + document.value()->size());
      }
      batch.ends.push_back(batch.bytes.size());
    }
  }
  return ok_status();
}

// Counts every document `stream` yields on the calling thread; the stream's error if it ends with
// one.
template <class Stream>
Result<OwnedPretokenCounts> count_serially(Stream& stream) {
  OwnedPretokenCounts counts;
  for (;;) {
    Result<std::optional<std::string_view>> document = stream.next();
    if (!document) return std::move(document).error();
    if (!document.value()) return counts;
    count_document_pretokens(counts, *document.value());
  }
}

// The same on the pool. The stream is read by one job at a time: in each round one job fills a
// set of batches while the others take the batches of the set filled in the round before, one at
// a time, and count them into the one map of the file. Memory holds two sets of batches and the
// counts.
template <class Stream>
Result<OwnedPretokenCounts> count_stream(Stream stream) {
  const size_t threads = pool::thread_count();
  if (threads == 1) return count_serially(stream);
  OwnedPretokenCounts counts;
  const size_t counters = std::min(threads - 1, kMaxStreamCounters);
  Batches filling(counters * kBatchesPerCounter), counting(counters * kBatchesPerCounter);
  SharedCounts shared(counts);
  std::vector<KeyHandOver> hand_overs;
  hand_overs.reserve(counters + 1);
  for (size_t i = 0; i <= counters; ++i) hand_overs.emplace_back(shared);
  bool ended = false;
  Status read = fill_batches(stream, counting, ended);
  while (read && !counting.front().ends.empty()) {
    std::atomic<size_t> next_batch{0};
    pool::run_jobs(counters + 1, [&](size_t job) {
      // The last job reads; once its set is full it counts what is left of the other set.
      if (job == counters) read = fill_batches(stream, filling, ended);
      const size_t n = counting.size();
      for (size_t i; (i = next_batch.fetch_add(1, std::memory_order_relaxed)) < n;) {
        if (counting[i].ends.empty()) break;  // the batches after the stream's end are empty
        counting[i].count(hand_overs[job]);
      }
    });
    std::swap(counting, filling);
  }
  counts.size_of_shards();
  if (!read) return read.error();
  return counts;
}

// A window over a stream that does not say its size (a pipe) starts this large and doubles.
constexpr size_t kFirstStreamWindow = size_t(1) << 20;
// The end of a window's last document is looked for in its last sixteenth first.
constexpr size_t kCutSearchShare = 16;

// Where the last document of data[0, len) ends: the last separator occurrence that the split
// from 0 takes, or len when there is none.
size_t last_taken_occurrence(const uint8_t* data, size_t len, const SubstringFinder& finder) {
  for (const size_t from : {len - len / kCutSearchShare, size_t(0)}) {
    size_t at = taken_occurrence(data, len, finder, 0, from);
    if (at == len) continue;
    for (size_t next; (next = finder.find(data, len, at + finder.size())) < len;) at = next;
    return at;
  }
  return len;
}

// A window that more of the file follows: its whole documents are [0, counted), and the next
// window starts at `kept` (a separator between them belongs to neither).
struct WindowCut {
  size_t counted;
  size_t kept;
};

// The cut after the last whole document of a window: just after its last line feed (JSON Lines)
// or at the last separator occurrence the split takes; nothing when no document ends in it.
std::optional<WindowCut> last_document_end(std::span<const uint8_t> window, const SourceKind& kind,
                                           const SubstringFinder* finder) {
  if (kind.jsonl() != nullptr) {
    const void* lf = ::memrchr(window.data(), '\n', window.size());
    if (lf == nullptr) return std::nullopt;
    const size_t end = size_t(static_cast<const uint8_t*>(lf) - window.data()) + 1;
    return WindowCut{end, end};
  }
  if (finder == nullptr) return std::nullopt;  // the whole file is one document
  const size_t at = last_taken_occurrence(window.data(), window.size(), *finder);
  if (at == window.size()) return std::nullopt;
  return WindowCut{at, at + finder->size()};
}

// The counts of the whole documents of `window` over the pool, as a buffer is counted; a JSON
// line that cannot be read fails with "line {n}: {reason}", n counted from the file's start.
Result<OwnedPretokenCounts> count_window_documents(std::span<const uint8_t> window,
                                                   const SourceKind& kind, uint64_t lines_before) {
  if (const SourceKind::Jsonl* jsonl = kind.jsonl()) {
    JsonlCount counts = count_jsonl_windows(
        window, plan_jsonl_windows(window, pool::thread_count()), jsonl->field);
    if (!counts) {
      const uint64_t line = lines_before + jsonl_line_number(window, counts.error().line);
      return ErrorReport("line " + std::to_string(line) + ": " + counts.error().reason);
    }
    return std::move(counts).value();
  }
  const std::string* separator = kind.cutting_separator();
  const std::string_view cut_at = separator != nullptr ? *separator : std::string_view();
  const std::string_view text(reinterpret_cast<const char*>(window.data()), window.size());
  // The keys view the window: they are copied before it moves on.
  return owned_pretoken_counts(count_buffer_pretokens(text, cut_at));
}

}  // namespace

Result<OwnedPretokenCounts> count_plain_windows(DecompressingReader& reader,
                                                const SourceKind& kind, size_t window_bytes) {
  std::optional<SubstringFinder> finder;
  if (const std::string* separator = kind.cutting_separator()) finder.emplace(*separator);
  OwnedPretokenCounts counts;
  GrowableBuffer window;
  size_t target = std::max<size_t>(window_bytes, 1);
  uint64_t lines_before = 0;  // in the windows counted so far (JSON Lines)
  for (bool ended = false;;) {
    while (!ended && window.size() < target) {
      // Room for the rest of a window: at once when the file says its size (no more than the
      // file needs, with the read that finds its end), else growing as a pipe delivers.
      const uint64_t announced = reader.announced_size();
      const size_t grown = window.capacity() <= SIZE_MAX / 2 ? 2 * window.capacity() : SIZE_MAX;
      Status room = window.reserve(announced != 0
                                       ? size_t(std::min<uint64_t>(target, announced + 1))
                                       : std::min(target, std::max(grown, kFirstStreamWindow)));
      if (!room) return room.error();
      const size_t want = std::min(target, window.capacity()) - window.size();
      Result<size_t> got =
          reader.read_fully(window.data() + window.size(), want, /*parallel=*/true);
      if (!got) return std::move(got).error();
      window.grow_by(got.value());
      ended = got.value() < want;
    }
    const std::span<const uint8_t> bytes(window.data(), window.size());
    WindowCut cut{bytes.size(), bytes.size()};
    if (!ended) {
      const std::optional<WindowCut> end =
          last_document_end(bytes, kind, finder ? &*finder : nullptr);
      if (!end) {
        target = target <= SIZE_MAX / 2 ? target * 2 : SIZE_MAX;  // one document fills it
        continue;
      }
      cut = *end;
    }
    Result<OwnedPretokenCounts> part =
        count_window_documents(bytes.first(cut.counted), kind, lines_before);
    if (!part) return std::move(part).error();
    counts = merge_pretoken_counts(std::move(counts), std::move(part).value());
    if (ended) return counts;
    if (kind.jsonl() != nullptr) {
      lines_before += uint64_t(std::count(bytes.begin(), bytes.begin() + cut.counted, '\n'));
    }
    window.drop_front(cut.kept);
  }
}

Result<OwnedPretokenCounts> count_file_documents(DecompressingReader& reader,
                                                 const SourceKind& kind, Compression compression) {
  if (compression == Compression::None) return count_plain_windows(reader, kind);
  if (const SourceKind::Jsonl* jsonl = kind.jsonl()) {
    return count_stream(stream_jsonl_texts(reader, jsonl->field));
  }
  if (const std::string* separator = kind.cutting_separator()) {
    return count_stream(stream_separator_split(reader, *separator));
  }
  // The whole stream is one document: nothing to share out.
  StreamSeparatorSplit whole = stream_separator_split(reader, "");
  return count_serially(whole);
}

Result<OwnedPretokenCounts> count_file_pretokens(const SourceKind& kind, const std::string& path) {
  const Compression compression = classify_source_path(path).compression;
  // Written before the file is opened, so that a file that fails is named too.
  print_line_quietly(StdStream::Err, "Processing " + utf8_lossy(path) + " (" +
                                         source_kind_debug_text(kind) + ", " +
                                         compression_debug_text(compression) + ")");
  Result<std::unique_ptr<DecompressingReader>> opened = open_source_reader(path);
  if (!opened) return load_failure(path, opened.error());
  // A plain text file is counted with the two lines of a buffer's count.
  std::optional<CountLines> lines;
  if (compression == Compression::None && kind.text() != nullptr) lines.emplace();
  Result<OwnedPretokenCounts> counts = count_file_documents(*opened.value(), kind, compression);
  if (!counts) return load_failure(path, counts.error());
  if (lines) lines->finish();
  return counts;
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
