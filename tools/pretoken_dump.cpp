// Writes the pretoken ends of a batch of documents for tools/check_pretokens.py, which compares
// them with the regex oracle over all the corpora. Each document is cut by the kind's chunk fill
// as a tokenizer on this processor calls it, and by every other path the processor offers;
// documents on which the paths disagree are counted.
//
//   pretoken_dump KIND IN OUT
// IN holds the documents, each preceded by its byte length and a line feed; OUT gets one line of
// ends per document and a last line "path disagreements N". Built with the C++ tests, whose
// helpers it uses.
#include <gtest/gtest.h>

#include <cstdio>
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

// False for a kind without a pretokenizer here.
bool dump_kind(int kind, const std::vector<std::string>& docs, std::ofstream& out) {
  switch (kind) {
    case 0:
      dump<R50k>(docs, out);
      return true;
    case 1:
      dump<Cl100kSingleNewline>(docs, out);
      return true;
    case 2:
      dump<Cl100kSingleDigit>(docs, out);
      return true;
    case 3:
      dump<Cl100kMarks>(docs, out);
      return true;
    case 4:
      dump<Cl100k>(docs, out);
      return true;
    case 5:
      dump_cjk_sequence(docs, out);
      return true;
    case 6:
      dump<O200k>(docs, out);
      return true;
    case 7:
      dump<O200kSingleDigit>(docs, out);
      return true;
    default:
      return false;
  }
}

}  // namespace vornalith

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KIND IN OUT\n", argv[0]);
    return 2;
  }
  const int kind = std::atoi(argv[1]);
  const auto docs = vornalith::read_batch(argv[2]);
  std::ofstream out(argv[3]);
  if (!vornalith::dump_kind(kind, docs, out)) {
    std::fprintf(stderr, "no pretokenizer of kind %s to dump\n", argv[1]);
    return 2;
  }
  // The helpers report what they check through gtest; any such failure fails the dump.
  const bool helpers_failed = ::testing::UnitTest::GetInstance()->failed_test_count() > 0 ||
                              ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
  return out.good() && !helpers_failed ? 0 : 1;
}
