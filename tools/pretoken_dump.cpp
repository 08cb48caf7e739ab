// Not a check of its own: writes the pretoken ends of a batch of documents for
// tools/check_pretokens.py, which compares them with the regex oracle over all the corpora. Each
// document is cut by the kind's chunk fill as the encode loop calls it, and by every other path
// the processor offers; documents on which the paths disagree are counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::ExactText;
using testing::FillPath;
using testing::KindChecks;

std::vector<std::string> read_batch(const std::string& path) {
  const std::string data = testing::read_file(path);
  std::vector<std::string> docs;
  size_t at = 0;
  while (at < data.size()) {
    const size_t nl = data.find('\n', at);
    const size_t n = std::stoull(data.substr(at, nl - at));
    docs.push_back(data.substr(nl + 1, n));
    at = nl + 1 + n;
  }
  return docs;
}

template <class K>
void dump(const std::vector<std::string>& docs, std::ofstream& out) {
  using Checks = KindChecks<K>;
  const KeyHash hash = testing::supported_hashes().front();
  size_t disagreements = 0;
  for (const std::string& doc : docs) {
    const ExactText t(doc);
    const auto ends = testing::record_ends(Checks::run_production_fill(t), t);
    bool agree = testing::record_ends(Checks::run_fill(t, FillPath::Scalar, hash, BlockIsa::Avx2),
                                      t) == ends;
    for (BlockIsa isa : testing::supported_isas()) {
      for (FillPath path : {FillPath::Step, FillPath::Block}) {
        agree = agree && testing::record_ends(Checks::run_fill(t, path, hash, isa), t) == ends;
      }
    }
    disagreements += !agree;
    for (size_t i = 0; i < ends.size(); ++i) out << (i ? " " : "") << ends[i];
    out << '\n';
  }
  out << "path disagreements " << disagreements << '\n';
}

// Kind 5 has no block path: its fill, as the encode loop calls it, against its iterator.
void dump_cjk_sequence(const std::vector<std::string>& docs, std::ofstream& out) {
  const ChunkFill fill = chunk_fill_for(FastPretokenizerKind::CjkSequence, best_processor_path());
  size_t disagreements = 0;
  for (const std::string& doc : docs) {
    const ExactText t(doc);
    const auto ends = testing::record_ends(testing::run_chunk_fill(t, fill), t);
    CjkSequenceIter step{t.data(), t.size(), 0};
    std::vector<uint64_t> step_ends;
    for (PretokenSpan span; next_pretoken(step, span);) step_ends.push_back(span.end);
    disagreements += step_ends != ends;
    for (size_t i = 0; i < ends.size(); ++i) out << (i ? " " : "") << ends[i];
    out << '\n';
  }
  out << "path disagreements " << disagreements << '\n';
}

TEST(PretokenDump, Dump) {
  const char* kind = std::getenv("VORNALITH_DUMP_KIND");
  const char* in = std::getenv("VORNALITH_DUMP_IN");
  const char* out_path = std::getenv("VORNALITH_DUMP_OUT");
  if (!kind || !in || !out_path) GTEST_SKIP() << "run by tools/check_pretokens.py";
  const auto docs = read_batch(in);
  std::ofstream out(out_path);
  switch (std::atoi(kind)) {
    case 0:
      dump<R50k>(docs, out);
      break;
    case 1:
      dump<Cl100kSingleNewline>(docs, out);
      break;
    case 2:
      dump<Cl100kSingleDigit>(docs, out);
      break;
    case 3:
      dump<Cl100kMarks>(docs, out);
      break;
    case 4:
      dump<Cl100k>(docs, out);
      break;
    case 5:
      dump_cjk_sequence(docs, out);
      break;
    case 6:
      dump<O200k>(docs, out);
      break;
    case 7:
      dump<O200kSingleDigit>(docs, out);
      break;
    default:
      FAIL() << "no pretokenizer of kind " << kind << " to dump";
  }
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace vornalith
