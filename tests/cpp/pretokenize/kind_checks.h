// Checks that every pretokenizer kind must pass, written once over the kind struct K: its scalar
// matcher against the regex oracle over many texts at once; for block-based kinds, its builders
// against the pretoken starts of its scalar matcher at every block offset, every path of its chunk
// fill against the scalar fill, its iterator from any pretoken start, coverage of invalid bytes.
// Also the texts the kinds' tests share: random UTF-8 and bytes, the corpora, runs placed at block
// edges. Texts live in buffers of their exact size, so that a sanitizer build sees any read past
// the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/pretoken_cache.h"
#include "pretokenize/fast/chunk_fill.h"
#include "pretokenize/fast/mod.h"
#include "test_support.h"

namespace vornalith::testing {

// A copy of the text in a heap buffer of exactly its size.
class ExactText {
 public:
  explicit ExactText(std::string_view s);
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return len_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t len_;
};

bool valid_utf8(std::string_view s);
void append_utf8(std::string& s, uint32_t cp);
// Valid UTF-8 mixing words in both cases, digit runs, punctuation, contractions in every case,
// every White_Space character, CR/LF mixes, letters, marks, numbers and symbols of many scripts,
// emoji, format characters and controls.
std::string random_unicode_text(std::mt19937_64& rng, size_t size);
// Bytes that are not valid UTF-8 (random bytes, stray continuation bytes, cut sequences, bad lead
// bytes) between pieces of valid text.
std::string random_bytes(std::mt19937_64& rng, size_t size);

struct NamedText {
  std::string name;
  std::string text;
};
// Random valid UTF-8 of the sizes around the block and window limits, 0 to 100,000 bytes,
// `rounds` texts a size (each cut on a character boundary at size + round).
std::vector<NamedText> random_texts_of_sizes(std::mt19937_64& rng, int rounds);
// Random bytes of sizes from 1 to 100,000 (`rounds` texts a size), a long run of continuation
// bytes, runs of lead bytes, and `cut_piece` (multi-byte characters cut short among others)
// repeated to 20,000 bytes.
std::vector<NamedText> invalid_texts(std::mt19937_64& rng, int rounds,
                                     const std::string& cut_piece);

// The files of the text corpora, as paths below the data directory.
std::vector<std::string> corpus_names();
// Runs check(name, text) for every corpus file, several files at a time.
void for_each_corpus(const std::vector<std::string>& names,
                     const std::function<void(const std::string&, const std::string&)>& check);
// Every line of the text (with its line ending), for oracle comparisons by line.
std::vector<std::string> lines_of(const std::string& text);

bool isa_supported(BlockIsa isa);
const char* isa_name(BlockIsa isa);
std::vector<BlockIsa> supported_isas();
std::vector<KeyHash> supported_hashes();
// The fills only prefetch from the cache, so one serves every test and thread.
const PretokenCache& shared_cache();

// Whether python3 with the regex module runs here (checked once).
bool regex_oracle_available();
// The pretoken ends of each text (valid UTF-8) under `kind`, by the regex oracle run once for all
// of them. None when the oracle does not run.
std::optional<std::vector<std::vector<uint64_t>>> regex_pretoken_ends_batch(
    int kind, const std::vector<std::string>& texts);
// A prefix of the text of about n bytes that ends on a character boundary.
std::string utf8_prefix(const std::string& text, size_t n);
// The first n bytes of the text, or a little more so as not to cut a character.
std::string prefix_at_char(const std::string& text, size_t n);

// The filler of the texts below unless they name their own, a line of short words.
extern const std::string kEdgeFiller;
// Texts that put runs at a block edge: for every position `at` from first_at to last_at, every
// prefix (ending right before `at`, after filler text), every run repeated 1 to max_repeat times,
// every follower and every tail after it.
struct EdgeTextSpec {
  size_t first_at, last_at;
  std::vector<std::string> prefixes, runs;
  int max_repeat;
  std::vector<std::string> followers, tails;
  std::string filler = kEdgeFiller;
};
std::vector<std::string> block_edge_texts(const EdgeTextSpec& spec);

// A text and its pretokens.
struct PieceCase {
  std::string text;
  std::vector<std::string> want;
};

// A mask with the bits at `positions`, and one with the bits first..last.
uint64_t bits(const std::vector<unsigned>& positions);
uint64_t bit_range(unsigned first, unsigned last);

#define ORACLE_OR_SKIP()                                                                        \
  do {                                                                                          \
    if (!::vornalith::testing::regex_oracle_available()) {                                      \
      if (::vornalith::testing::under_ci()) FAIL() << "the regex oracle does not run under CI"; \
      GTEST_SKIP() << "the regex oracle (python3 with the regex module) is not available";      \
    }                                                                                           \
  } while (0)

// The bits of a block's result that the engine reads, on valid UTF-8: after each true start up to
// the first undecided bit at or after it, and from bit 0 when the pretoken open at the block start
// was decided by the block 64 bytes earlier (`prev`, null for the first block).
uint64_t relied_on(const BlockBoundaries& bb, uint64_t truth, size_t p, const BlockBoundaries* prev,
                   size_t last_start_before);

struct FillRun {
  std::vector<PretokenRecord> records;
  std::vector<size_t> counts;
};
enum class FillPath { Scalar, Step, Block, Alternating };
const char* path_name(FillPath p);
// A chunk fill as the encode loop calls it, and one bound to its text.
using BoundFill = std::function<size_t(FastPretokenIter&, PretokenRecord*)>;
// The fill called from the start of the text (with an iterator for `path`) until it returns fewer
// than PRETOKEN_CHUNK records; more is a failure, and so is stopping short of the end.
FillRun run_chunk_fill(const ExactText& t, const BoundFill& fill,
                       ProcessorPath path = best_processor_path());
FillRun run_chunk_fill(const ExactText& t, ChunkFill fill,
                       ProcessorPath path = best_processor_path());
// One call of the fill on the text, prefetching from shared_cache().
size_t fill_once(ChunkFill fill, const ExactText& t, FastPretokenIter& it, PretokenRecord* records);
// The records cover the text in order, each non-empty, with the key and hash of its bytes, and
// every call but the last returned a full chunk.
void expect_well_formed(const FillRun& run, const ExactText& t, KeyHash h,
                        const std::string& where);
void expect_same_records(const FillRun& got, const FillRun& want, const std::string& where);
// The byte length of a record's pretoken.
size_t record_length(const PretokenRecord& r);
std::vector<size_t> record_lengths(const FillRun& run);
std::vector<uint64_t> record_ends(const FillRun& run, const ExactText& t);
std::string hex(uint64_t v);

// A builder test run once per instruction set, skipped where the processor lacks it; its
// instances are named by isa_param_name.
class BuilderTest : public ::testing::TestWithParam<BlockIsa> {
 protected:
  void SetUp() override;
};
std::string isa_param_name(const ::testing::TestParamInfo<BlockIsa>& info);
// Runs the tests of a BuilderTest suite with the AVX2 and with the AVX-512 builders.
#define INSTANTIATE_BUILDER_TESTS(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(                                                                      \
      Isa, suite, ::testing::Values(::vornalith::BlockIsa::Avx2, ::vornalith::BlockIsa::Avx512), \
      ::vornalith::testing::isa_param_name)

#define SKIP_WITHOUT_VECTOR_BUNDLE()                                               \
  do {                                                                             \
    if (::vornalith::testing::supported_isas().empty()) {                          \
      GTEST_SKIP() << "the processor has neither the AVX2 nor the AVX-512 bundle"; \
    }                                                                              \
  } while (0)

#define CORPORA_OR_SKIP(var)                                                                   \
  const std::vector<std::string> var = ::vornalith::testing::corpus_names();                   \
  do {                                                                                         \
    if (var.empty()) {                                                                         \
      if (::vornalith::testing::under_ci()) FAIL() << "test corpora missing under CI";         \
      GTEST_SKIP() << "test corpora missing: " << ::vornalith::testing::data_dir() << "/text"; \
    }                                                                                          \
  } while (0)

template <class K>
struct KindChecks {
  static BlockBoundaries build(BlockIsa isa, const uint8_t* text, size_t len, size_t p) {
    return isa == BlockIsa::Avx512 ? K::block_avx512(text, len, p) : K::block_avx2(text, len, p);
  }

  // The pretoken ends of repeated scalar matching from `from`.
  static std::vector<uint64_t> scalar_ends(const ExactText& t, size_t from = 0) {
    std::vector<uint64_t> ends;
    for (size_t pos = from; pos < t.size();) {
      pos = K::scalar_match(t.data(), t.size(), pos);
      ends.push_back(pos);
    }
    return ends;
  }

  // The pretokens of repeated scalar matching, as strings.
  static std::vector<std::string> scalar_pieces(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (uint64_t end : scalar_ends(ExactText(text))) {
      out.push_back(text.substr(from, end - from));
      from = end;
    }
    return out;
  }

  // The scalar matcher's pretokens of each case's text; with `oracle_kind`, also the regex
  // oracle's on the texts that are valid UTF-8, where the oracle runs.
  static void expect_piece_cases(const std::vector<PieceCase>& cases,
                                 std::optional<int> oracle_kind = std::nullopt) {
    std::vector<std::string> texts;
    for (const PieceCase& c : cases) {
      EXPECT_EQ(scalar_pieces(c.text), c.want) << ::testing::PrintToString(c.text);
      texts.push_back(c.text);
    }
    if (oracle_kind && regex_oracle_available()) expect_oracle_agrees(*oracle_kind, "cases", texts);
  }

  // Scalar matching against the regex module running the pattern of `kind`, on each text that is
  // valid UTF-8. The oracle must run (tests check ORACLE_OR_SKIP first).
  static void expect_oracle_agrees(int kind, const std::string& what,
                                   const std::vector<std::string>& texts) {
    std::vector<std::string> valid;
    for (const std::string& t : texts) {
      if (valid_utf8(t)) valid.push_back(t);
    }
    const auto want = regex_pretoken_ends_batch(kind, valid);
    ASSERT_TRUE(want.has_value()) << "the regex oracle failed";
    int failures = 0;
    for (size_t i = 0; i < valid.size() && failures < 10; ++i) {
      const auto got = scalar_ends(ExactText(valid[i]));
      if (got == (*want)[i]) continue;
      ++failures;
      size_t k = 0;
      while (k < got.size() && k < (*want)[i].size() && got[k] == (*want)[i][k]) ++k;
      const size_t from = k == 0 ? 0 : size_t(got[k - 1]);
      ADD_FAILURE() << what << ", kind " << kind << ", text " << i << ": pretoken " << k
                    << " differs from the oracle's at "
                    << ::testing::PrintToString(valid[i].substr(from, 60));
    }
  }

  // Every block (every offset, not only the grid) with every supported builder: the builders
  // agree, starts and undecided never overlap, nothing is decided within 70 bytes of the end, and
  // on valid UTF-8 the bits the engine reads are the scalar matcher's starts.
  static void check_every_offset(const std::string& name, std::string_view s) {
    const ExactText t(s);
    const bool valid = valid_utf8(s);
    const auto isas = supported_isas();
    const size_t len = t.size();
    std::vector<uint64_t> truth(len / 64 + 2, 0);
    if (valid) {
      for (size_t pos = 0; pos < len; pos = K::scalar_match(t.data(), len, pos)) {
        truth[pos / 64] |= uint64_t(1) << (pos % 64);
      }
    }
    auto true_start = [&](size_t i) { return (truth[i / 64] >> (i % 64)) & 1; };
    auto window = [&](size_t p) {
      const unsigned r = p % 64;
      const uint64_t lo = truth[p / 64] >> r;
      return r == 0 ? lo : lo | (truth[p / 64 + 1] << (64 - r));
    };
    std::vector<BlockBoundaries> recent(kBlockBytes);  // results of the last 64 offsets
    size_t last_start = 0;                             // the last true start before p
    int failures = 0;
    auto fail = [&](size_t p, const BlockBoundaries& bb, const std::string& what) {
      ADD_FAILURE() << name << ": block at " << p << ": " << what << " (starts " << hex(bb.starts)
                    << ", undecided " << hex(bb.undecided) << ")";
      return ++failures < 5;
    };
    for (size_t p = 0; p + kBlockBytes <= len; ++p) {
      if (valid && p > 0 && true_start(p - 1)) last_start = p - 1;
      const BlockBoundaries bb = build(isas[0], t.data(), len, p);
      for (size_t k = 1; k < isas.size(); ++k) {
        const BlockBoundaries other = build(isas[k], t.data(), len, p);
        if ((other.starts != bb.starts || other.undecided != bb.undecided) &&
            !fail(p, bb,
                  std::string(isa_name(isas[k])) + " differs: " + hex(other.starts) + ", " +
                      hex(other.undecided))) {
          return;
        }
      }
      const BlockBoundaries prev_block = recent[p % kBlockBytes];  // the block at p - 64
      recent[p % kBlockBytes] = bb;
      if (p + kBuilderReach > len) {
        if ((bb.starts != 0 || bb.undecided != ~uint64_t(0)) &&
            !fail(p, bb, "decided near the end")) {
          return;
        }
        continue;
      }
      if ((bb.starts & bb.undecided) && !fail(p, bb, "starts and undecided overlap")) return;
      if (!valid) continue;
      const uint64_t want = window(p);
      const uint64_t relied =
          relied_on(bb, want, p, p >= kBlockBytes ? &prev_block : nullptr, last_start);
      if (((bb.starts ^ want) & relied) != 0 &&
          !fail(p, bb,
                "wrong starts " + hex((bb.starts ^ want) & relied) + ", truth " + hex(want))) {
        return;
      }
    }
  }

  template <KeyHash H, BlockIsa I>
  static FillRun run_fill_as(const ExactText& t, FillPath path) {
    const PretokenCache& cache = shared_cache();
    FastPretokenIter it = make_pretoken_iter(0, path != FillPath::Scalar);
    PretokenRecord records[kPretokenBufferRecords];
    FillRun run;
    for (size_t call = 0;; ++call) {
      const bool block =
          path == FillPath::Block || (path == FillPath::Alternating && call % 2 == 0);
      const size_t n =
          block ? block_fill<K, H, I>(t.data(), t.size(), it, records, cache.slots(), cache.mask())
                : step_fill<K, H, I>(t.data(), t.size(), it, records, cache.slots(), cache.mask());
      run.counts.push_back(n);
      run.records.insert(run.records.end(), records, records + n);
      if (n < PRETOKEN_CHUNK) break;
    }
    EXPECT_EQ(it.pos, t.size());
    return run;
  }

  static FillRun run_fill(const ExactText& t, FillPath path, KeyHash h, BlockIsa isa) {
    if (h == KeyHash::Crc32c) {
      return isa == BlockIsa::Avx512 ? run_fill_as<KeyHash::Crc32c, BlockIsa::Avx512>(t, path)
                                     : run_fill_as<KeyHash::Crc32c, BlockIsa::Avx2>(t, path);
    }
    return isa == BlockIsa::Avx512 ? run_fill_as<KeyHash::Multiply, BlockIsa::Avx512>(t, path)
                                   : run_fill_as<KeyHash::Multiply, BlockIsa::Avx2>(t, path);
  }

  // The fill a tokenizer of the kind takes on this processor.
  static FillRun run_production_fill(const ExactText& t) {
    return run_chunk_fill(t, chunk_fill_of<K>(best_processor_path(), process_key_hash()));
  }

  // On valid UTF-8 every path and builder gives the scalar fill's records, hash family by family
  // (or in the first family only).
  static void expect_paths_agree(const std::string& name, std::string_view s,
                                 bool every_hash = true) {
    const ExactText t(s);
    std::vector<KeyHash> hashes = supported_hashes();
    if (!every_hash) hashes.resize(1);
    for (KeyHash h : hashes) {
      const std::string family = h == KeyHash::Crc32c ? "CRC-32C" : "multiply hash";
      const FillRun want = run_fill(t, FillPath::Scalar, h, BlockIsa::Avx2);
      expect_well_formed(want, t, h, name + ", scalar fill, " + family);
      for (BlockIsa isa : supported_isas()) {
        for (FillPath path : {FillPath::Step, FillPath::Block, FillPath::Alternating}) {
          expect_same_records(run_fill(t, path, h, isa), want,
                              name + ", " + path_name(path) + ", " + isa_name(isa) + ", " + family);
        }
      }
    }
  }

  // On any bytes every path hands out every byte once, in order, in non-empty pretokens.
  static void expect_paths_cover(const std::string& name, std::string_view s) {
    const ExactText t(s);
    for (KeyHash h : supported_hashes()) {
      expect_well_formed(run_fill(t, FillPath::Scalar, h, BlockIsa::Avx2), t, h, name + ", scalar");
      for (BlockIsa isa : supported_isas()) {
        for (FillPath path : {FillPath::Step, FillPath::Block, FillPath::Alternating}) {
          expect_well_formed(run_fill(t, path, h, isa), t, h,
                             name + ", " + path_name(path) + ", " + isa_name(isa));
        }
      }
    }
  }

  using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

  static Spans scalar_spans(const ExactText& t, size_t from) {
    Spans out;
    for (uint64_t end : scalar_ends(t, from)) {
      out.emplace_back(out.empty() ? from : out.back().second, end);
    }
    return out;
  }

  template <BlockIsa I>
  static Spans iterator_spans_as(const ExactText& t, size_t p) {
    FastPretokenIter it = make_pretoken_iter(p, true);
    Spans out;
    PretokenSpan span;
    while (next_pretoken<K, I>(it, t.data(), t.size(), span))
      out.emplace_back(span.start, span.end);
    return out;
  }

  // The iterator on the block path, its grid started at a few pretoken starts of every offset
  // modulo 64, gives the scalar matcher's pretokens (start and end) from there.
  static void expect_iterator_from_any_start(const std::string& name, std::string_view s) {
    const ExactText t(s);
    std::vector<size_t> starts{0};
    for (uint64_t e : scalar_ends(t)) {
      if (e < t.size()) starts.push_back(e);
    }
    std::vector<int> taken(kBlockBytes, 0);
    for (size_t start : starts) {
      if (taken[start % kBlockBytes]++ >= 2) continue;
      const Spans want = scalar_spans(t, start);
      for (BlockIsa isa : supported_isas()) {
        const Spans got = isa == BlockIsa::Avx512 ? iterator_spans_as<BlockIsa::Avx512>(t, start)
                                                  : iterator_spans_as<BlockIsa::Avx2>(t, start);
        ASSERT_EQ(got, want) << name << ": " << isa_name(isa) << " iterator from " << start;
      }
    }
  }
};

}  // namespace vornalith::testing
