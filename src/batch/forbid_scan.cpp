#include "batch/forbid_scan.h"

#include <mutex>
#include <string>

#include "util/pool.h"

namespace vornalith {

Result<SubstringSet> build_substring_set(const std::vector<std::string_view>& patterns) {
  auto automaton = AhoCorasick::build(patterns);
  if (!automaton) return ErrorReport("failed to build matcher: " + automaton.error().message());
  SubstringSet set;
  set.pattern_count = patterns.size();
  set.automaton = std::move(automaton).value();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) set.empty_patterns.push_back(uint32_t(i));
  }
  return set;
}

namespace {

// ORs the flags of one text into `flags` (one byte per pattern, already sized); `seen` counts the
// flags set. Returns once the text is scanned or every pattern is flagged.
void mark_present(const SubstringSet& set, const uint8_t* data, size_t len,
                  std::vector<uint8_t>& flags, size_t& seen) {
  const size_t n = set.pattern_count;
  for (const uint32_t i : set.empty_patterns) {
    if (!flags[i]) {
      flags[i] = 1;
      ++seen;
    }
  }
  if (seen == n) return;
  const std::string_view text(reinterpret_cast<const char*>(data), len);
  set.automaton->for_each_overlapping(text, [&](const AcMatch& m) {
    if (!flags[m.pattern]) {
      flags[m.pattern] = 1;
      if (++seen == n) return false;
    }
    return true;
  });
}

// The flags of the documents [begin, end). Marking straight into one vector gives the OR of the
// documents' own flags, and lets every later scan stop at once when all patterns are flagged.
std::vector<uint8_t> scan_documents(const SubstringSet& set, const DocumentView* documents,
                                    size_t begin, size_t end) {
  std::vector<uint8_t> flags(set.pattern_count, 0);
  size_t seen = 0;
  for (size_t d = begin; d < end && seen < set.pattern_count; ++d) {
    mark_present(set, documents[d].data, documents[d].len, flags, seen);
  }
  return flags;
}

}  // namespace

std::vector<uint8_t> present_flags(const SubstringSet& set, const uint8_t* data, size_t len) {
  const DocumentView text{data, len};
  return scan_documents(set, &text, 0, 1);
}

std::vector<uint32_t> flagged_indices(const std::vector<uint8_t>& flags) {
  std::vector<uint32_t> indices;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) indices.push_back(uint32_t(i));
  }
  return indices;
}

std::vector<uint32_t> forbid_scan(const SubstringSet& set,
                                  const std::vector<DocumentView>& documents, bool parallel) {
  if (set.pattern_count == 0 || documents.empty()) return {};
  if (!parallel) return flagged_indices(scan_documents(set, documents.data(), 0, documents.size()));
  // OR is order-free, so merging the pieces as they finish gives the serial result.
  std::vector<uint8_t> flags(set.pattern_count, 0);
  std::mutex merge_lock;
  pool::parallel_for(documents.size(), [&](size_t begin, size_t end) {
    const std::vector<uint8_t> piece = scan_documents(set, documents.data(), begin, end);
    std::lock_guard<std::mutex> hold(merge_lock);
    for (size_t i = 0; i < flags.size(); ++i) flags[i] |= piece[i];
  });
  return flagged_indices(flags);
}

}  // namespace vornalith
