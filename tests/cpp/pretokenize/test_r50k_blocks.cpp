// The kind-0 block path against the scalar matcher: the block builders (AVX2 and AVX-512 alike)
// checked block by block against the pretoken starts that scalar matching finds, and every way of
// cutting a text (scalar fill, step fill on the block path, block fill, the iterator from any
// start) checked to give the same pretokens. Texts live in buffers of their exact size, so that a
// sanitizer build sees any read past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pretokenize/fast/mod.h"
#include "pretokenize/fast/r50k.h"
#include "test_support.h"
#include "util/cpu.h"

namespace vornalith {
namespace {

constexpr size_t kBlock = kBlockBytes;
constexpr uint64_t kAll = ~uint64_t(0);

uint64_t bits(std::initializer_list<unsigned> positions) {
  uint64_t m = 0;
  for (unsigned i : positions) m |= uint64_t(1) << i;
  return m;
}

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// A copy of the text in a heap buffer of exactly its size.
class ExactText {
 public:
  explicit ExactText(std::string_view s) : data_(new uint8_t[s.size()]), len_(s.size()) {
    std::memcpy(data_.get(), s.data(), s.size());
  }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return len_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t len_;
};

bool isa_supported(BlockIsa isa) {
  return isa == BlockIsa::Avx512 ? avx512_bundle() : avx2_bundle();
}
const char* isa_name(BlockIsa isa) {
  return isa == BlockIsa::Avx512 ? "AVX-512" : "AVX2";
}

std::vector<BlockIsa> supported_isas() {
  std::vector<BlockIsa> out;
  for (BlockIsa isa : {BlockIsa::Avx2, BlockIsa::Avx512}) {
    if (isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

#define SKIP_WITHOUT_VECTOR_BUNDLE()                                                  \
  do {                                                                                \
    if (supported_isas().empty()) GTEST_SKIP() << "the processor has no AVX2 bundle"; \
  } while (0)

BlockBoundaries build(BlockIsa isa, const uint8_t* text, size_t len, size_t p) {
  return isa == BlockIsa::Avx512 ? R50k::block_avx512(text, len, p)
                                 : R50k::block_avx2(text, len, p);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t a = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (a < 0x80) {
      ++i;
      continue;
    } else if (a >= 0xC2 && a < 0xE0) {
      n = 2, cp = a & 0x1F;
    } else if (a >= 0xE0 && a < 0xF0) {
      n = 3, cp = a & 0x0F;
    } else if (a >= 0xF0 && a < 0xF5) {
      n = 4, cp = a & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const uint8_t c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n;
  }
  return true;
}

// The pretoken starts of scalar matching from the start of the text, as a bit set.
struct Truth {
  std::vector<uint64_t> words;  // bit i of the text: a pretoken starts at byte i

  explicit Truth(const ExactText& t) : words(t.size() / 64 + 2, 0) {
    for (size_t pos = 0; pos < t.size(); pos = R50k::scalar_match(t.data(), t.size(), pos)) {
      words[pos / 64] |= uint64_t(1) << (pos % 64);
    }
  }
  bool at(size_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
  // Bits p .. p + 63.
  uint64_t window(size_t p) const {
    const unsigned r = p % 64;
    const uint64_t lo = words[p / 64] >> r;
    return r == 0 ? lo : lo | (words[p / 64 + 1] << (64 - r));
  }
};

// The bits of the block at p whose start marks the engine relies on, on valid UTF-8: after each
// true start, up to the first undecided bit at or after it; and from bit 0 when the block starts
// the text, or when no undecided bit of the block 64 bytes earlier lies at or after the last start
// before p (otherwise scalar matching runs into this block and its first bits are never read).
uint64_t relied_on(const BlockBoundaries& bb, uint64_t truth, size_t p, const BlockBoundaries* prev,
                   size_t last_start_before) {
  using namespace engine;
  auto up_to_undecided = [&](unsigned from) {
    const uint64_t u = bb.undecided & bits_from(from);
    return bits_below(u ? lowest_bit(u) : 64);
  };
  uint64_t relied = 0;
  for (uint64_t t = truth; t != 0; t &= t - 1) {
    const unsigned q = lowest_bit(t);
    relied |= bits_above(q) & up_to_undecided(q);
  }
  bool from_zero = p == 0;
  if (p >= kBlock && prev) {
    const size_t prev_p = p - kBlock;
    const uint64_t open = last_start_before >= prev_p
                              ? prev->undecided & bits_from(unsigned(last_start_before - prev_p))
                              : prev->undecided;
    from_zero = open == 0;
  }
  if (from_zero) relied |= up_to_undecided(0);
  return relied;
}

// Checks every block (every offset, not only the grid) of the text with every supported builder:
// the builders agree, starts and undecided never overlap, and on valid UTF-8 the marks the engine
// relies on are the true starts.
void check_every_offset(const std::string& name, std::string_view s) {
  const ExactText t(s);
  const bool valid = valid_utf8(s);
  const auto isas = supported_isas();
  std::optional<Truth> truth;
  if (valid) truth.emplace(t);
  const size_t len = t.size();
  std::vector<BlockBoundaries> recent(kBlock);  // results of the last 64 offsets
  size_t last_start = 0;                        // the last true start before p
  int failures = 0;
  auto fail = [&](size_t p, const BlockBoundaries& bb, const std::string& what) {
    ADD_FAILURE() << name << ": block at " << p << ": " << what << " (starts " << hex(bb.starts)
                  << ", undecided " << hex(bb.undecided) << ")";
    return ++failures < 5;
  };
  for (size_t p = 0; p + kBlock <= len; ++p) {
    if (valid && p > 0 && truth->at(p - 1)) last_start = p - 1;
    const BlockBoundaries bb = build(isas[0], t.data(), len, p);
    for (size_t k = 1; k < isas.size(); ++k) {
      const BlockBoundaries other = build(isas[k], t.data(), len, p);
      if (other.starts != bb.starts || other.undecided != bb.undecided) {
        if (!fail(p, bb,
                  std::string(isa_name(isas[k])) + " differs: " + hex(other.starts) + ", " +
                      hex(other.undecided))) {
          return;
        }
      }
    }
    const BlockBoundaries prev_block = recent[p % kBlock];  // the block at p - 64
    const BlockBoundaries* prev = p >= kBlock ? &prev_block : nullptr;
    recent[p % kBlock] = bb;
    if (p + kBuilderReach > len) {
      if ((bb.starts != 0 || bb.undecided != kAll) && !fail(p, bb, "decided near the end")) return;
      continue;
    }
    if ((bb.starts & bb.undecided) && !fail(p, bb, "starts and undecided overlap")) return;
    if (!valid) continue;
    const uint64_t want = truth->window(p);
    const uint64_t relied = relied_on(bb, want, p, prev, last_start);
    if (((bb.starts ^ want) & relied) != 0 &&
        !fail(p, bb, "wrong starts " + hex((bb.starts ^ want) & relied) + ", truth " + hex(want))) {
      return;
    }
    if (p == 0 && !(bb.starts & 1) && !fail(p, bb, "bit 0 of the first block is no start")) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Random text.

// The first n bytes of s, or a little more so as not to cut a character.
std::string prefix_at_char(const std::string& s, size_t n) {
  while (n < s.size() && (uint8_t(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
}

struct CodeRange {
  uint32_t first, last;
};

// Valid UTF-8 mixing ASCII words, digits, punctuation, contractions and whitespace of every kind
// with letters, marks, numbers, spaces and symbols of many scripts, in one- to four-byte forms.
std::string random_unicode_text(std::mt19937_64& rng, size_t size) {
  static const std::vector<std::vector<CodeRange>> kinds = {
      {{'a', 'z'}},
      {{'A', 'Z'}, {'a', 'z'}},
      {{'0', '9'}},
      {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}},
      {{' ', ' '}},
      {{'\t', '\r'}, {' ', ' '}},
      {{0xC0, 0xFF}, {0x100, 0x17F}},                    // Latin-1 and Latin Extended-A
      {{0x391, 0x3C9}, {0x410, 0x44F}, {0x531, 0x556}},  // Greek, Cyrillic, Armenian
      {{0x627, 0x64A}, {0x915, 0x939}, {0xE01, 0xE2E}},  // Arabic, Devanagari, Thai
      {{0x300, 0x36F}, {0x93E, 0x94C}, {0x64B, 0x652}},  // combining marks
      {{0x660, 0x669}, {0x966, 0x96F}, {0xBD, 0xBE}, {0x2160, 0x2188}, {0xFF10, 0xFF19}},
      {{0xA0, 0xA0},
       {0x85, 0x85},
       {0x1680, 0x1680},
       {0x2000, 0x200A},
       {0x2028, 0x2029},
       {0x202F, 0x202F},
       {0x205F, 0x205F},
       {0x3000, 0x3000}},
      {{0x4E00, 0x9FFF}, {0x3041, 0x3096}, {0xAC00, 0xD7A3}},  // CJK, Hiragana, Hangul
      {{0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}},                // emoji
      {{0x20000, 0x2A6DF}, {0x10400, 0x1044F}, {0x1D400, 0x1D4FF}, {0x1D7CE, 0x1D7FF}},
      {{0x200B, 0x200D}, {0xFEFF, 0xFEFF}, {0xA9, 0xA9}, {0x20AC, 0x20AC}, {0x2014, 0x201D}},
      {{0x0, 0x8}, {0xE, 0x1F}, {0x7F, 0x9F}},  // controls
      {{0x80, 0xD7FF}, {0xE000, 0x10FFFF}},     // anything
  };
  static const char* const contractions[] = {"'s",  "'t", "'d",  "'m", "'ll", "'re",
                                             "'ve", "'S", "'LL", "'x", "'",   "''s"};
  std::string s;
  while (s.size() < size) {
    const size_t k = rng() % (kinds.size() + 2);
    if (k == kinds.size()) {
      s += contractions[rng() % std::size(contractions)];
      continue;
    }
    if (k == kinds.size() + 1) {
      s += "\r\n";
      continue;
    }
    const auto& ranges = kinds[k];
    const size_t run = 1 + rng() % 6;
    for (size_t i = 0; i < run; ++i) {
      const CodeRange& r = ranges[rng() % ranges.size()];
      uint32_t cp = r.first + uint32_t(rng() % (r.last - r.first + 1));
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      append_utf8(s, cp);
    }
  }
  return s;
}

// Bytes that are not valid UTF-8: random bytes, stray continuation bytes, cut sequences, the lead
// bytes of overlong and out-of-range forms, between pieces of valid text.
std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string s;
  while (s.size() < size) {
    switch (rng() % 6) {
      case 0:
        for (int i = 0; i < 8; ++i) s += char(rng());
        break;
      case 1:
        s += char(0x80 + rng() % 0x40);
        break;
      case 2: {
        std::string c;
        append_utf8(c, 0x80 + uint32_t(rng() % 0x10FF80));
        s += c.substr(0, rng() % c.size());
        break;
      }
      case 3:
        s += "\xc0\xc1\xf5\xff\xe3\x80"[rng() % 6];
        break;
      case 4:
        s += std::string(1 + rng() % 4, "\x20\x09'\xa0"[rng() % 4]);
        break;
      default:
        s += random_unicode_text(rng, 1 + rng() % 12);
        break;
    }
  }
  s.resize(size);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Corpora.

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  const auto dir = std::filesystem::path(testing::data_dir()) / "text";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back("text/" + entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs check(name, text) for every corpus file, several files at a time.
template <class Check>
void for_each_corpus(const std::vector<std::string>& names, Check check) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < names.size();) {
      const auto text = testing::load_data(names[i]);
      if (!text) {
        ADD_FAILURE() << "cannot read " << names[i];
        continue;
      }
      check(names[i], *text);
    }
  };
  std::vector<std::thread> threads(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  for (auto& t : threads) t = std::thread(worker);
  for (auto& t : threads) t.join();
}

#define CORPORA_OR_SKIP(var)                                                      \
  const std::vector<std::string> var = corpus_names();                            \
  do {                                                                            \
    if (var.empty()) {                                                            \
      if (testing::under_ci()) FAIL() << "test corpora missing under CI";         \
      GTEST_SKIP() << "test corpora missing: " << testing::data_dir() << "/text"; \
    }                                                                             \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Fills.

enum class Path { Scalar, Step, Block, Alternating };

const char* path_name(Path p) {
  switch (p) {
    case Path::Scalar:
      return "scalar fill";
    case Path::Step:
      return "step fill on the block path";
    case Path::Block:
      return "block fill";
    default:
      return "block and step fills in turn";
  }
}

struct FillRun {
  std::vector<PretokenRecord> records;
  std::vector<size_t> counts;
};

// The fills only prefetch from the cache, so one serves every test and thread.
const PretokenCache& shared_cache() {
  static const PretokenCache cache = PretokenCache::alloc(0, 0);
  return cache;
}

template <KeyHash H, BlockIsa I>
FillRun run_fill_as(const ExactText& t, Path path) {
  const PretokenCache& cache = shared_cache();
  FastPretokenIter it = make_pretoken_iter(0, path != Path::Scalar);
  PretokenRecord records[kPretokenBufferRecords];
  FillRun run;
  for (size_t call = 0;; ++call) {
    const bool block = path == Path::Block || (path == Path::Alternating && call % 2 == 0);
    const size_t n = block ? block_fill<R50k, H, I>(t.data(), t.size(), it, records, cache)
                           : step_fill<R50k, H, I>(t.data(), t.size(), it, records, cache);
    run.counts.push_back(n);
    run.records.insert(run.records.end(), records, records + n);
    if (n < PRETOKEN_CHUNK) break;
  }
  EXPECT_EQ(it.pos, t.size());
  return run;
}

FillRun run_fill(const ExactText& t, Path path, KeyHash h, BlockIsa isa) {
  if (h == KeyHash::Crc32c) {
    return isa == BlockIsa::Avx512 ? run_fill_as<KeyHash::Crc32c, BlockIsa::Avx512>(t, path)
                                   : run_fill_as<KeyHash::Crc32c, BlockIsa::Avx2>(t, path);
  }
  return isa == BlockIsa::Avx512 ? run_fill_as<KeyHash::Multiply, BlockIsa::Avx512>(t, path)
                                 : run_fill_as<KeyHash::Multiply, BlockIsa::Avx2>(t, path);
}

std::vector<KeyHash> supported_hashes() {
  if (has_sse42()) return {KeyHash::Crc32c, KeyHash::Multiply};
  return {KeyHash::Multiply};
}

// The records cover the text in order, each non-empty, with the key and hash of its bytes.
void expect_well_formed(const FillRun& run, const ExactText& t, KeyHash h,
                        const std::string& where) {
  size_t pos = 0;
  for (size_t i = 0; i < run.records.size(); ++i) {
    const PretokenRecord& r = run.records[i];
    ASSERT_EQ(r.start, t.data() + pos) << where << ", record " << i;
    const bool long_piece = (r.key_lo | r.key_hi) == 0;
    const size_t n = long_piece ? size_t(r.hash) : size_t(r.key_hi >> 56);
    ASSERT_TRUE(n >= 1 && pos + n <= t.size()) << where << ", record " << i;
    ASSERT_EQ(long_piece, n >= 16) << where << ", record " << i;
    if (!long_piece) {
      uint8_t key[16] = {};
      std::memcpy(key, t.data() + pos, n);
      key[15] = uint8_t(n);
      ASSERT_EQ(std::memcmp(&r.key_lo, key, 8), 0) << where << ", record " << i;
      ASSERT_EQ(std::memcmp(&r.key_hi, key + 8, 8), 0) << where << ", record " << i;
      const uint64_t hash = h == KeyHash::Crc32c ? pretoken_key_hash(r.key_lo, r.key_hi)
                                                 : pretoken_multiply_hash(r.key_lo, r.key_hi);
      ASSERT_EQ(r.hash, hash) << where << ", record " << i;
    }
    pos += n;
  }
  ASSERT_EQ(pos, t.size()) << where;
  for (size_t i = 0; i < run.counts.size(); ++i) {
    ASSERT_EQ(run.counts[i] == PRETOKEN_CHUNK, i + 1 < run.counts.size()) << where;
  }
}

void expect_same_records(const FillRun& got, const FillRun& want, const std::string& where) {
  ASSERT_EQ(got.counts, want.counts) << where;
  for (size_t i = 0; i < got.records.size(); ++i) {
    const PretokenRecord &a = got.records[i], &b = want.records[i];
    ASSERT_TRUE(a.start == b.start && a.key_lo == b.key_lo && a.key_hi == b.key_hi &&
                a.hash == b.hash)
        << where << ": record " << i << " at " << (b.start - want.records[0].start);
  }
}

// On valid UTF-8 every path and builder gives the scalar fill's records, hash family by family.
void expect_paths_agree(const std::string& name, std::string_view s) {
  const ExactText t(s);
  for (KeyHash h : supported_hashes()) {
    const std::string family = h == KeyHash::Crc32c ? "CRC-32C" : "multiply hash";
    const FillRun want = run_fill(t, Path::Scalar, h, BlockIsa::Avx2);
    expect_well_formed(want, t, h, name + ", scalar fill, " + family);
    for (BlockIsa isa : supported_isas()) {
      for (Path path : {Path::Step, Path::Block, Path::Alternating}) {
        expect_same_records(run_fill(t, path, h, isa), want,
                            name + ", " + path_name(path) + ", " + isa_name(isa) + ", " + family);
      }
    }
  }
}

// On any bytes every path hands out every byte once, in order, in non-empty pretokens.
void expect_paths_cover(const std::string& name, std::string_view s) {
  const ExactText t(s);
  for (KeyHash h : supported_hashes()) {
    expect_well_formed(run_fill(t, Path::Scalar, h, BlockIsa::Avx2), t, h, name + ", scalar");
    for (BlockIsa isa : supported_isas()) {
      for (Path path : {Path::Step, Path::Block, Path::Alternating}) {
        expect_well_formed(run_fill(t, path, h, isa), t, h,
                           name + ", " + path_name(path) + ", " + isa_name(isa));
      }
    }
  }
}

std::vector<PretokenSpan> scalar_spans_from(const ExactText& t, size_t p) {
  std::vector<PretokenSpan> out;
  for (size_t pos = p; pos < t.size();) {
    const size_t end = R50k::scalar_match(t.data(), t.size(), pos);
    out.push_back({pos, end});
    pos = end;
  }
  return out;
}

template <BlockIsa I>
std::vector<PretokenSpan> iterator_spans_from(const ExactText& t, size_t p) {
  FastPretokenIter it = make_pretoken_iter(p, true);
  std::vector<PretokenSpan> out;
  PretokenSpan span;
  while (next_pretoken<R50k, I>(it, t.data(), t.size(), span)) out.push_back(span);
  return out;
}

std::vector<PretokenSpan> iterator_spans(BlockIsa isa, const ExactText& t, size_t p) {
  return isa == BlockIsa::Avx512 ? iterator_spans_from<BlockIsa::Avx512>(t, p)
                                 : iterator_spans_from<BlockIsa::Avx2>(t, p);
}

bool same_spans(const std::vector<PretokenSpan>& a, const std::vector<PretokenSpan>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The builders on hand-made blocks.

class R50kBuilder : public ::testing::TestWithParam<BlockIsa> {
 protected:
  void SetUp() override {
    if (!isa_supported(GetParam())) {
      GTEST_SKIP() << "the processor has no " << isa_name(GetParam()) << " bundle";
    }
  }
};

TEST_P(R50kBuilder, HandMadeBlocks) {
  struct Case {
    std::string name;
    std::string text;
    size_t p;
    BlockBoundaries want;
  };
  const std::string letters60(60, 'x'), letters61(61, 'x'), letters62(62, 'x'), letters63(63, 'x');
  const std::string ideographic_space = "\xe3\x80\x80", nbsp = "\xc2\xa0";
  const std::vector<Case> cases = {
      {"69 bytes from the block start", std::string(69, 'a'), 0, kUndecidedBlock},
      {"70 bytes from the block start", std::string(70, 'a'), 0, {bits({0}), 0}},
      {"69 bytes from a later block", std::string(133, 'a'), 64, kUndecidedBlock},
      {"words, a comma and a contraction",
       "Hello world, it's " + letters60,
       0,
       {bits({0, 5, 11, 12, 15, 17}), 0}},
      {"a letter continues a letter run", std::string(64 + 70, 'a'), 64, {0, 0}},
      {"a letter after a space", letters63 + " " + std::string(70, 'a'), 64, {0, 0}},
      {"an apostrophe near the block end",
       letters61 + "'s" + letters60,
       0,
       {bits({0}), bits({61, 62, 63})}},
      {"a contraction ending at the block end",
       letters60 + "'ll" + letters60,
       0,
       {bits({0, 60, 63}), 0}},
      {"a space before a letter after the block",
       letters63 + " b" + letters60,
       0,
       {bits({0, 63}), 0}},
      {"two spaces across the block end", letters63 + "  b" + letters60, 0, {bits({0, 63}), 0}},
      {"whitespace going on past the block end",
       letters62 + "\t \t" + letters60,
       0,
       {bits({0, 62}), 0}},
      {"NBSP ending at the block end", letters62 + nbsp + "b" + letters60, 0, {bits({0, 62}), 0}},
      {"U+3000 across the block end",
       letters63 + ideographic_space + std::string(68, 'b'),
       0,
       {bits({0}), bits({62, 63})}},
      {"U+3000 across the block start",
       letters63 + ideographic_space + std::string(68, 'b'),
       64,
       {0, bits({0, 1, 2})}},
      {"a letter across the block start",
       letters63 + "\xc3\xa9" + std::string(69, 'b'),
       64,
       {0, 0}},
      {"a stray continuation byte",
       std::string(30, 'a') + "\x80" + std::string(60, 'a'),
       0,
       {bits({0}), bits({29, 30, 31})}},
      {"a space before a multi-byte letter",
       letters62 + " \xc3\xa9" + letters60,
       0,
       {bits({0, 62}), 0}},
  };
  for (const Case& c : cases) {
    const ExactText t(c.text);
    const BlockBoundaries got = build(GetParam(), t.data(), t.size(), c.p);
    EXPECT_EQ(hex(got.starts), hex(c.want.starts)) << c.name;
    EXPECT_EQ(hex(got.undecided), hex(c.want.undecided)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, R50kBuilder, ::testing::Values(BlockIsa::Avx2, BlockIsa::Avx512),
                         [](const auto& info) {
                           return std::string(info.param == BlockIsa::Avx512 ? "Avx512" : "Avx2");
                         });

// ---------------------------------------------------------------------------------------------
// The builders on whole texts, at every offset.

TEST(R50kBlocks, EveryOffsetOfTheCorpora) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, [](const std::string& name, const std::string& text) {
    EXPECT_TRUE(valid_utf8(text)) << name;
    check_every_offset(name, text);
  });
}

TEST(R50kBlocks, EveryOffsetOfRandomText) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(21);
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_unicode_text(rng, 20000);
    ASSERT_TRUE(valid_utf8(text));
    check_every_offset("random text " + std::to_string(round), text);
  }
}

TEST(R50kBlocks, EveryOffsetOfRandomBytes) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(22);
  for (int round = 0; round < 40; ++round) {
    check_every_offset("random bytes " + std::to_string(round), random_bytes(rng, 20000));
  }
  check_every_offset("continuation bytes", std::string(5000, '\x80') + std::string(5000, '\xbf'));
}

// Runs of whitespace, digits, apostrophes and multi-byte spaces that start near a block edge,
// after and before characters of every class.
std::vector<std::string> block_edge_texts() {
  const std::string filler = "the quick brown fox jumps over the lazy dog ";
  const char* const prefixes[] = {"a", " ", "1", "!", "\xc3\xa9", "\xe3\x80\x80"};
  const char* const runs[] = {" ",
                              "\t",
                              "\n",
                              "\r\n",
                              "7",
                              "'",
                              "'s",
                              "'ll",
                              "\xc2\xa0",
                              "\xe3\x80\x80",
                              "\xe2\x80\xa8",
                              "\xc2\x85",
                              " \xc2\xa0",
                              "!",
                              "\xf0\x9f\x98\x80"};
  const char* const followers[] = {"b",  " b", "1",        "!",  "\xc2\xa0x", "\xe3\x80\x80x",
                                   "'s", "\n", "\xc3\xa9", "'ve"};
  std::vector<std::string> texts;
  for (size_t at = kBlock + 56; at < kBlock + 72; ++at) {
    for (const char* prefix : prefixes) {
      for (const char* run : runs) {
        for (int repeat = 1; repeat <= 3; ++repeat) {
          for (const char* follower : followers) {
            std::string s;
            while (s.size() + std::strlen(prefix) < at) s += filler;
            s.resize(at - std::strlen(prefix));
            s += prefix;
            for (int i = 0; i < repeat; ++i) s += run;
            s += follower;
            s += filler + filler + filler;
            texts.push_back(std::move(s));
          }
        }
      }
    }
  }
  return texts;
}

TEST(R50kBlocks, RunsAtBlockEdges) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  const auto texts = block_edge_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    check_every_offset("edge text " + std::to_string(i), texts[i]);
    expect_paths_agree("edge text " + std::to_string(i), texts[i]);
    if (::testing::Test::HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Fills and the iterator.

TEST(R50kBlockFill, CorporaGiveTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  CORPORA_OR_SKIP(names);
  for_each_corpus(names, expect_paths_agree);
}

TEST(R50kBlockFill, RandomTextGivesTheScalarRecords) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(23);
  for (size_t size : {0, 1, 63, 64, 69, 70, 71, 127, 128, 133, 134, 1000, 5000, 100000}) {
    for (int round = 0; round < 5; ++round) {
      const std::string text = prefix_at_char(random_unicode_text(rng, size), size + round);
      expect_paths_agree("random text of " + std::to_string(text.size()), text);
    }
  }
  // A pretoken longer than a window, and pretokens of every length around it.
  expect_paths_agree("long letter run", "a b " + std::string(70000, 'x') + " c!d");
  expect_paths_agree("long space run",
                     "a" + std::string(70000, ' ') + "b " + std::string(300, '7'));
}

TEST(R50kBlockFill, InvalidBytesAreCoveredOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(24);
  for (size_t size : {1, 64, 70, 200, 5000, 100000}) {
    for (int round = 0; round < 4; ++round) {
      expect_paths_cover("random bytes of " + std::to_string(size), random_bytes(rng, size));
    }
  }
  expect_paths_cover("continuation bytes", std::string(100000, '\x80'));
  expect_paths_cover("lead bytes", std::string(3000, '\xe3') + std::string(3000, '\xf0'));
  std::string cut_spaces;
  while (cut_spaces.size() < 20000) cut_spaces += " \xe3\x80 \xc2\x85\x85\xa0\xa0 \xe3";
  expect_paths_cover("cut spaces", cut_spaces);
}

TEST(R50kIterator, StartsAtAnyOffset) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  auto rng = testing::make_rng(25);
  std::vector<std::string> texts = {random_unicode_text(rng, 6000)};
  if (auto english = testing::load_data("text/en_gutenberg_sherlock_holmes.txt.xz")) {
    texts.push_back(prefix_at_char(*english, 12000));
  }
  for (const std::string& s : texts) {
    const ExactText t(s);
    const auto all = scalar_spans_from(t, 0);
    // A few pretoken starts at each offset modulo 64.
    std::vector<int> taken(kBlock, 0);
    for (const PretokenSpan& span : all) {
      if (taken[span.start % kBlock]++ >= 2) continue;
      const auto want = scalar_spans_from(t, span.start);
      for (BlockIsa isa : supported_isas()) {
        ASSERT_TRUE(same_spans(iterator_spans(isa, t, span.start), want))
            << isa_name(isa) << " iterator from " << span.start;
      }
    }
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 0), 0) << "an offset modulo 64 was not tried";
  }
}

// A kind that counts how often each grid block is built.
struct CountingR50k {
  static inline std::vector<uint32_t> builds;
  static size_t scalar_match(const uint8_t* text, size_t len, size_t pos) {
    return R50k::scalar_match(text, len, pos);
  }
  static void count(size_t b) {
    if (b % kBlock == 0 && b / kBlock < builds.size()) ++builds[b / kBlock];
  }
  static BlockBoundaries block_avx2(const uint8_t* text, size_t len, size_t b) {
    count(b);
    return R50k::block_avx2(text, len, b);
  }
  static BlockBoundaries block_avx512(const uint8_t* text, size_t len, size_t b) {
    count(b);
    return R50k::block_avx512(text, len, b);
  }
};

// Ordinary text stays on the fast path: each block is built about once (again only where a chunk
// of 256 records ends inside it), not once per pretoken.
TEST(R50kBlockFill, EachBlockIsBuiltAboutOnce) {
  SKIP_WITHOUT_VECTOR_BUNDLE();
  VORNALITH_DATA_OR_SKIP(text, "text/en_gutenberg_moby_dick.txt.xz");
  const ExactText t(text);
  const size_t blocks = t.size() / kBlock;
  const PretokenCache& cache = shared_cache();
  PretokenRecord records[kPretokenBufferRecords];
  const bool avx512 = supported_isas().back() == BlockIsa::Avx512;
  for (bool block_path_fill : {true, false}) {
    CountingR50k::builds.assign(blocks, 0);
    FastPretokenIter it = make_pretoken_iter(0, true);
    size_t chunks = 0;
    for (;; ++chunks) {
      size_t n;
      if (block_path_fill) {
        n = avx512 ? block_fill<CountingR50k, KeyHash::Multiply, BlockIsa::Avx512>(
                         t.data(), t.size(), it, records, cache)
                   : block_fill<CountingR50k, KeyHash::Multiply, BlockIsa::Avx2>(
                         t.data(), t.size(), it, records, cache);
      } else {
        n = avx512 ? step_fill<CountingR50k, KeyHash::Multiply, BlockIsa::Avx512>(
                         t.data(), t.size(), it, records, cache)
                   : step_fill<CountingR50k, KeyHash::Multiply, BlockIsa::Avx2>(t.data(), t.size(),
                                                                                it, records, cache);
      }
      if (n < PRETOKEN_CHUNK) break;
    }
    size_t total = 0, most = 0;
    for (uint32_t n : CountingR50k::builds) {
      total += n;
      most = std::max<size_t>(most, n);
    }
    const std::string what = block_path_fill ? "block fill" : "step fill";
    EXPECT_LE(total, blocks + chunks + blocks / 100) << what << ": " << blocks << " blocks";
    EXPECT_GE(total, blocks - blocks / 100) << what;
    EXPECT_LE(most, 2u) << what;
  }
}

}  // namespace
}  // namespace vornalith
