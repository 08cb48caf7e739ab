/*
 * Shared helpers for the pretokenizer tests: generators of random well-formed and malformed text,
 * a walk over the corpus files on several threads, a Python regex oracle that returns pretoken end
 * offsets, and checks on the records that chunked fill functions write. run_chunk_fill drives a
 * fill over an ExactText until it returns a short chunk, and the resulting FillRun goes to
 * expect_well_formed, expect_same_records or record_ends for comparison with the oracle. Every
 * fill shares one empty pretoken cache from shared_cache, and the instruction-set and hash choices
 * follow what the processor supports.
 */
#include "pretokenize/kind_checks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "util/cpu.h"
#include "util/utf8.h"

namespace vornalith::testing {

// Copies the text into a heap buffer of exactly s.size() bytes with nothing after it.
ExactText::ExactText(std::string_view s) : data_(new uint8_t[s.size()]), len_(s.size()) {
  std::memcpy(data_.get(), s.data(), s.size());
}

bool valid_utf8(std::string_view s) {
  return ::vornalith::valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Encodes one code point in one to four bytes with no range check, so surrogates must be replaced
// before the call. For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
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

namespace {

// An inclusive range, so a draw may land on first or last.
struct CodeRange {
  uint32_t first, last;
};

// Character kinds of the random text, each a set of code point ranges; a run of one to six
// characters of one kind is drawn at a time.
const std::vector<std::vector<CodeRange>>& character_kinds() {
  static const std::vector<std::vector<CodeRange>> kinds = {
      {{'a', 'z'}},
      {{'A', 'Z'}, {'a', 'z'}},
      {{'0', '9'}},
      {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}},
      {{' ', ' '}},
      {{'\t', '\r'}, {' ', ' '}},
      {{'\r', '\r'}, {'\n', '\n'}},
      {{0xC0, 0xFF}, {0x100, 0x17F}, {0x1C4, 0x1CC}},    // Latin, title-case digraphs, long s
      {{0x391, 0x3C9}, {0x410, 0x44F}, {0x531, 0x556}},  // Greek, Cyrillic, Armenian
      {{0x627, 0x64A}, {0x915, 0x939}, {0xE01, 0xE2E}},  // Arabic, Devanagari, Thai
      {{0x300, 0x36F}, {0x93E, 0x94C}, {0x64B, 0x652}},  // combining marks
      {{0x660, 0x669},
       {0x966, 0x96F},
       {0xB2, 0xB3},
       {0xBC, 0xBE},
       {0x2160, 0x2188},
       {0xFF10, 0xFF19},
       {0x1D7CE, 0x1D7FF}},  // numbers of other scripts, 2 to 4 bytes
      {{0x09, 0x0D},
       {0x20, 0x20},
       {0x85, 0x85},
       {0xA0, 0xA0},
       {0x1680, 0x1680},
       {0x2000, 0x200A},
       {0x2028, 0x2029},
       {0x202F, 0x202F},
       {0x205F, 0x205F},
       {0x3000, 0x3000}},                                      // every White_Space character
      {{0x4E00, 0x9FFF}, {0x3041, 0x3096}, {0xAC00, 0xD7A3}},  // CJK, Hiragana, Hangul
      {{0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0xFE0F, 0xFE0F}, {0x200D, 0x200D}},  // emoji
      {{0x20000, 0x2A6DF}, {0x10400, 0x1044F}, {0x1D400, 0x1D4FF}},  // four-byte letters
      {{0x200B, 0x200D}, {0xFEFF, 0xFEFF}, {0xA9, 0xA9}, {0x20AC, 0x20AC}, {0x2014, 0x201D}},
      {{0x0, 0x8}, {0xE, 0x1F}, {0x7F, 0x9F}},  // controls
      {{0x80, 0xD7FF}, {0xE000, 0x10FFFF}},     // anything
  };
  return kinds;
}

// Literal pieces mixed into the random text: apostrophe forms in several letter cases, line-ending
// runs and a few non-ASCII spaces. The no-break space is split from "abc" so its hex escape stops
// at two digits, yet the adjacent literals still join into one piece.
const char* const kFixedPieces[] = {
    "'s",
    "'t",
    "'d",
    "'m",
    "'ll",
    "'re",
    "'ve",
    "'S",
    "'T",
    "'D",
    "'M",
    "'LL",
    "'lL",
    "'Re",
    "'rE",
    "'VE",
    "'x",
    "'",
    "''s",
    "'5",
    "'\n",
    " '",
    "'\xc5\xbf",
    "\r\n",
    "\r\r\n",
    "\n\n",
    " \n ",
    "!\n",
    "?\r\n",
    "!!\n\n",
    "$abc",
    "1abc",
    "\xc2\xa0"
    "abc",
    "\xe3\x80\x80",
    "\xe2\x80\xa8",
    "\xc2\x85",
};

}  // namespace

std::string random_unicode_text(std::mt19937_64& rng, size_t size) {
  const auto& kinds = character_kinds();
  const size_t pieces = std::size(kFixedPieces);
  std::string s;
  // The text may overshoot size by the last run or piece, but it always ends on a whole character.
  while (s.size() < size) {
    // Each step chooses among kinds.size() + 2 options: one per kind, one for a fixed piece and
    // one for a digit run.
    const size_t k = rng() % (kinds.size() + 2);
    if (k == kinds.size()) {
      s += kFixedPieces[rng() % pieces];
      continue;
    }
    if (k == kinds.size() + 1) {  // a digit run of 1 to 10
      const size_t n = 1 + rng() % 10;
      for (size_t i = 0; i < n; ++i) s += char('0' + rng() % 10);
      continue;
    }
    const auto& ranges = kinds[k];
    const size_t run = 1 + rng() % 6;
    for (size_t i = 0; i < run; ++i) {
      const CodeRange& r = ranges[rng() % ranges.size()];
      uint32_t cp = r.first + uint32_t(rng() % (r.last - r.first + 1));
      // Surrogate values cannot be encoded as UTF-8, so any a range yields become U+FFFD.
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      append_utf8(s, cp);
    }
  }
  return s;
}

// Mixes six kinds of bytes, most of them malformed, then cuts the result to exactly size bytes,
// which may split a character.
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
        // A prefix of the encoding of a code point above U+007F, from empty up to one byte short
        // of complete.
        append_utf8(c, 0x80 + uint32_t(rng() % 0x10FF80));
        s += c.substr(0, rng() % c.size());
        break;
      }
      case 3:
        s += "\xc0\xc1\xf5\xff\xe3\x80"[rng() % 6];
        break;
      case 4:
        s += std::string(1 + rng() % 4, " \t'\n\r1\xa0"[rng() % 7]);
        break;
      default:
        // Valid fragments keep well-formed text between the bad bytes.
        s += random_unicode_text(rng, 1 + rng() % 12);
        break;
    }
  }
  s.resize(size);
  return s;
}

std::vector<NamedText> random_texts_of_sizes(std::mt19937_64& rng, int rounds) {
  std::vector<NamedText> texts;
  for (size_t size : {0, 1, 63, 64, 69, 70, 71, 127, 128, 133, 134, 1000, 5000, 100000}) {
    for (int round = 0; round < rounds; ++round) {
      // prefix_at_char cuts at the first character boundary at or after size + round, so round r
      // adds up to r bytes and no character is split; a shorter text is kept whole.
      std::string text = prefix_at_char(random_unicode_text(rng, size), size + round);
      texts.push_back({"random text of " + std::to_string(text.size()), std::move(text)});
    }
  }
  return texts;
}

// Random byte strings of six sizes, rounds of each, then three fixed texts: 100000 continuation
// bytes, lead bytes with no continuations, and cut_piece repeated to at least 20000 bytes.
std::vector<NamedText> invalid_texts(std::mt19937_64& rng, int rounds,
                                     const std::string& cut_piece) {
  std::vector<NamedText> texts;
  for (size_t size : {1, 64, 70, 200, 5000, 100000}) {
    for (int round = 0; round < rounds; ++round) {
      texts.push_back({"random bytes of " + std::to_string(size), random_bytes(rng, size)});
    }
  }
  texts.push_back({"continuation bytes", std::string(100000, '\x80')});
  texts.push_back({"lead bytes", std::string(3000, '\xe3') + std::string(3000, '\xf0')});
  std::string cut;
  while (cut.size() < 20000) cut += cut_piece;
  texts.push_back({"cut spaces", cut});
  return texts;
}

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  const auto dir = std::filesystem::path(data_dir()) / "text";
  std::error_code ec;
  // The error_code form turns a missing directory into an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back("text/" + entry.path().filename().string());
  }
  // Sorted so the order does not depend on the directory listing.
  std::sort(names.begin(), names.end());
  return names;
}

void for_each_corpus(const std::vector<std::string>& names,
                     const std::function<void(const std::string&, const std::string&)>& check) {
  // Workers claim names by incrementing one shared counter, so each name is loaded and checked
  // once, and check must allow calls from several threads at once.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < names.size();) {
      const auto text = load_data(names[i]);
      if (!text) {
        ADD_FAILURE() << "cannot read " << names[i];
        continue;
      }
      check(names[i], *text);
    }
  };
  // hardware_concurrency may return 0, hence the floor of one thread; at most eight threads run.
  std::vector<std::thread> threads(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  for (auto& t : threads) t = std::thread(worker);
  for (auto& t : threads) t.join();
}

// Each line keeps its line feed, a final line without one is kept as it is, and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

bool isa_supported(BlockIsa isa) {
  // Any value other than Avx512 is checked as AVX2.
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

std::vector<KeyHash> supported_hashes() {
  // Crc32c is offered only when the processor has SSE4.2.
  if (has_sse42()) return {KeyHash::Crc32c, KeyHash::Multiply};
  return {KeyHash::Multiply};
}

const PretokenCache& shared_cache() {
  // One empty cache, built on first use and shared by every fill.
  static const PretokenCache cache = PretokenCache::alloc(0, 0);
  return cache;
}

bool regex_oracle_available() {
  // Runs Python once and keeps the answer for the rest of the process.
  static const bool available = std::system("python3 -c 'import regex' > /dev/null 2>&1") == 0;
  return available;
}

// Longest prefix of at most n bytes that ends between characters, found by stepping back over
// continuation bytes. For "é" (C3 A9) and n = 1, the byte at 1 is a continuation, so n drops to 0
// and the prefix is empty.
std::string utf8_prefix(const std::string& text, size_t n) {
  if (n >= text.size()) return text;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Steps forward instead, so the same text with n = 1 gives the whole "é".
std::string prefix_at_char(const std::string& text, size_t n) {
  while (n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) ++n;
  return text.substr(0, n);
}

const std::string kEdgeFiller = "the quick brown fox jumps over the lazy dog ";

// For each offset and each mix of prefix, repeat count, follower and tail, the filler is repeated
// and cut so the prefix ends exactly at byte at and the runs start there. first_at must be at
// least the longest prefix's size.
std::vector<std::string> block_edge_texts(const EdgeTextSpec& spec) {
  std::vector<std::string> texts;
  for (size_t at = spec.first_at; at <= spec.last_at; ++at) {
    for (const std::string& prefix : spec.prefixes) {
      for (const std::string& run : spec.runs) {
        for (int repeat = 1; repeat <= spec.max_repeat; ++repeat) {
          for (const std::string& follower : spec.followers) {
            for (const std::string& tail : spec.tails) {
              std::string s;
              while (s.size() + prefix.size() < at) s += spec.filler;
              s.resize(at - prefix.size());
              s += prefix;
              for (int i = 0; i < repeat; ++i) s += run;
              s += follower;
              s += tail;
              texts.push_back(std::move(s));
            }
          }
        }
      }
    }
  }
  return texts;
}

// Mask with one bit set per position; positions must be below 64.
uint64_t bits(const std::vector<unsigned>& positions) {
  uint64_t m = 0;
  for (unsigned i : positions) m |= uint64_t(1) << i;
  return m;
}

// Mask of positions first through last, both included.
uint64_t bit_range(unsigned first, unsigned last) {
  return engine::bits_from(first) & engine::bits_below(last + 1);
}

// Sends every text to the Python oracle in one run and returns the end offsets it reports for each
// text. Each text is written as its length on a line, followed by its raw bytes, so texts may hold
// line feeds. Returns nullopt when the temporary file cannot be made, the script fails, or it
// prints a line count other than the number of texts.
std::optional<std::vector<std::vector<uint64_t>>> regex_pretoken_ends_batch(
    int kind, const std::vector<std::string>& texts) {
  char path[] = "/tmp/vornalith-oracle-batch-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  FILE* f = fdopen(fd, "wb");
  for (const std::string& t : texts) {
    std::fprintf(f, "%zu\n", t.size());
    std::fwrite(t.data(), 1, t.size(), f);
  }
  std::fclose(f);
  const std::string cmd = "python3 '" + repo_root() + "/tools/check_pretokens.py' --oracle-batch " +
                          std::to_string(kind) + " '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  const int status = p ? pclose(p) : -1;
  // The file is removed before the output is parsed, whatever the outcome.
  std::remove(path);
  if (status != 0) return std::nullopt;
  std::vector<std::vector<uint64_t>> all;
  std::istringstream lines(out);
  // One output line per text, holding its end offsets separated by spaces.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<uint64_t> ends;
    for (uint64_t e; in >> e;) ends.push_back(e);
    all.push_back(std::move(ends));
  }
  if (all.size() != texts.size()) return std::nullopt;
  return all;
}

// Builds the mask of positions whose outcome the block's boundaries depend on. Each true boundary
// q adds the positions after q up to the first undecided position at or after q. The positions
// from 0 up to the first undecided one are added too when no earlier undecided position is still
// open, at p == 0 or when the previous block has none from last_start_before on.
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
  if (prev != nullptr) {
    // Start of the previous block; a last_start_before inside it keeps only the undecided
    // positions from it on, and one before it keeps them all open.
    const size_t prev_p = p - kBlockBytes;
    const uint64_t open = last_start_before >= prev_p
                              ? prev->undecided & bits_from(unsigned(last_start_before - prev_p))
                              : prev->undecided;
    from_zero = open == 0;
  }
  if (from_zero) relied |= up_to_undecided(0);
  return relied;
}

const char* path_name(FillPath p) {
  switch (p) {
    case FillPath::Scalar:
      return "scalar fill";
    case FillPath::Step:
      return "step fill on the block path";
    case FillPath::Block:
      return "block fill";
    // Every other value names the alternating fill.
    default:
      return "block and step fills in turn";
  }
}

// Calls the fill until it returns fewer than PRETOKEN_CHUNK records, keeping each count and
// appending the records. A count above PRETOKEN_CHUNK ends the run as a failure, so otherwise the
// last count is always below PRETOKEN_CHUNK.
FillRun run_chunk_fill(const ExactText& t, const BoundFill& fill, ProcessorPath path) {
  FastPretokenIter it = make_pretoken_iter(0, path != ProcessorPath::Scalar);
  PretokenRecord records[kPretokenBufferRecords];
  FillRun run;
  for (;;) {
    const size_t n = fill(it, records);
    run.counts.push_back(n);
    if (n > PRETOKEN_CHUNK) {
      ADD_FAILURE() << "a fill wrote " << n << " records";
      return run;
    }
    run.records.insert(run.records.end(), records, records + n);
    if (n < PRETOKEN_CHUNK) break;
  }
  // The fills must have moved the iterator to the end of the text.
  EXPECT_EQ(it.pos, t.size()) << "the fills stopped short of the end";
  return run;
}

FillRun run_chunk_fill(const ExactText& t, ChunkFill fill, ProcessorPath path) {
  // The lambda holds fill and t by reference and is used only within this call.
  const BoundFill bound = [&](FastPretokenIter& it, PretokenRecord* records) {
    return fill_once(fill, t, it, records);
  };
  return run_chunk_fill(t, bound, path);
}

size_t fill_once(ChunkFill fill, const ExactText& t, FastPretokenIter& it,
                 PretokenRecord* records) {
  // Every fill gets the same shared cache slots and mask.
  const PretokenCache& cache = shared_cache();
  return fill(t.data(), t.size(), it, records, cache.slots(), cache.mask());
}

// Both key words zero marks a piece of 16 bytes or more, whose length is kept in hash; otherwise
// the length is the key's top byte, the key[15] that expect_well_formed checks, so "abc" has
// key_hi >> 56 equal to 3.
size_t record_length(const PretokenRecord& r) {
  return (r.key_lo | r.key_hi) == 0 ? size_t(r.hash) : size_t(r.key_hi >> 56);
}

std::vector<size_t> record_lengths(const FillRun& run) {
  std::vector<size_t> out;
  for (const PretokenRecord& r : run.records) out.push_back(record_length(r));
  return out;
}

// Checks that the records cover the text in order with no gap or overlap, that exactly the pieces
// of 16 bytes or more are long, that short keys hold the piece's bytes zero-padded with the length
// in byte 15, and that their hash matches the chosen function.
void expect_well_formed(const FillRun& run, const ExactText& t, KeyHash h,
                        const std::string& where) {
  size_t pos = 0;
  for (size_t i = 0; i < run.records.size(); ++i) {
    const PretokenRecord& r = run.records[i];
    ASSERT_EQ(r.start, t.data() + pos) << where << ", record " << i;
    const bool long_piece = (r.key_lo | r.key_hi) == 0;
    const size_t n = record_length(r);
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
    // Every count but the last must be a full chunk and the last must be short: counts C, C, 3
    // pass, while C, 3, C fails.
    ASSERT_EQ(run.counts[i] == PRETOKEN_CHUNK, i + 1 < run.counts.size()) << where;
  }
}

void expect_same_records(const FillRun& got, const FillRun& want, const std::string& where) {
  // Equal counts mean equal record totals, so want can be indexed with got's positions.
  ASSERT_EQ(got.counts, want.counts) << where;
  for (size_t i = 0; i < got.records.size(); ++i) {
    const PretokenRecord &a = got.records[i], &b = want.records[i];
    // The location reported is the byte offset of want's record from its first record.
    ASSERT_TRUE(a.start == b.start && a.key_lo == b.key_lo && a.key_hi == b.key_hi &&
                a.hash == b.hash)
        << where << ": record " << i << " at " << (b.start - want.records[0].start);
  }
}

std::vector<uint64_t> record_ends(const FillRun& run, const ExactText& t) {
  std::vector<uint64_t> ends;
  for (const PretokenRecord& r : run.records) {
    // Offset just past each record, the same form that regex_pretoken_ends_batch returns.
    ends.push_back(uint64_t(r.start - t.data()) + record_length(r));
  }
  return ends;
}

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

void BuilderTest::SetUp() {
  // Skips rather than fails on processors without the parameter's instruction set.
  if (!isa_supported(GetParam())) {
    GTEST_SKIP() << "the processor has no " << isa_name(GetParam()) << " bundle";
  }
}

// Test-name suffix for each instruction-set parameter.
std::string isa_param_name(const ::testing::TestParamInfo<BlockIsa>& info) {
  return info.param == BlockIsa::Avx512 ? "Avx512" : "Avx2";
}

}  // namespace vornalith::testing
