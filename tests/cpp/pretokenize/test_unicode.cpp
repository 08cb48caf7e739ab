/*
 * Tests the packed Unicode class tables and the UTF-8 decoder. The coarse, mark and case tables
 * are checked on hand-picked code points, then at every code point against a reference built here
 * from category_ranges() and a White_Space list. The category ranges are also checked to be
 * merged. UnicodeClassTable's lazy build is checked to run once under concurrent first readers.
 * Decoding is checked on fixed cases, on positions at or past the end, and by round-tripping every
 * multi-byte code point through a local encoder.
 */
#include "pretokenize/unicode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace vornalith {
namespace {

// Formats a code point as U+ with at least four hex digits for failure messages, e.g. 0x41 gives
// "U+0041" and 0x1F600 gives "U+1F600".
std::string hex(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// The expected value from each of the three tables for one code point; case_ carries an underscore
// because case is a keyword.
struct ClassCase {
  uint32_t cp;
  uint8_t coarse, mark, case_;
};

TEST(UnicodeClassTables, KnownCodePoints) {
  const ClassCase cases[] = {
      {0x0041, kCoarseLetter, kMarkLetter, kCaseUpperOrTitle},
      {0x01C5, kCoarseLetter, kMarkLetter, kCaseUpperOrTitle},  // Lt
      {0x0061, kCoarseLetter, kMarkLetter, kCaseLower},
      {0x00E9, kCoarseLetter, kMarkLetter, kCaseLower},
      {0x02B0, kCoarseLetter, kMarkLetter, kCaseModifierOrOtherLetter},  // Lm
      {0x6587, kCoarseLetter, kMarkLetter, kCaseModifierOrOtherLetter},
      {0x0295, kCoarseLetter, kMarkLetter, kCaseModifierOrOtherLetter},   // Ll until 17.0, now Lo
      {0x323B0, kCoarseLetter, kMarkLetter, kCaseModifierOrOtherLetter},  // new in 17.0
      {0x33479, kCoarseLetter, kMarkLetter, kCaseModifierOrOtherLetter},  // new in 17.0
      {0x0037, kCoarseNumber, kMarkNumber, kCaseNumber},
      {0x0663, kCoarseNumber, kMarkNumber, kCaseNumber},  // Nd
      {0x00BD, kCoarseNumber, kMarkNumber, kCaseNumber},  // No
      {0x2167, kCoarseNumber, kMarkNumber, kCaseNumber},  // Nl
      {0x0009, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x000D, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x0020, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x0085, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x00A0, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x1680, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x200A, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x2028, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x3000, kCoarseWhiteSpace, kMarkWhiteSpace, kCaseWhiteSpace},
      {0x0301, kCoarseOther, kMarkMark, kCaseMark},
      {0x0021, kCoarseOther, kMarkPunctuationOrSymbol, kCaseOther},
      {0x20AC, kCoarseOther, kMarkPunctuationOrSymbol, kCaseOther},  // Sc
      {0x00A9, kCoarseOther, kMarkPunctuationOrSymbol, kCaseOther},  // So
      {0x0000, kCoarseOther, kMarkOther, kCaseOther},
      {0x001F, kCoarseOther, kMarkOther, kCaseOther},  // a control that is not White_Space
      {0x200B, kCoarseOther, kMarkOther, kCaseOther},
      {0x180E, kCoarseOther, kMarkOther, kCaseOther},
      {0xFEFF, kCoarseOther, kMarkOther, kCaseOther},
      {0xD800, kCoarseOther, kMarkOther, kCaseOther},
      {0xE000, kCoarseOther, kMarkOther, kCaseOther},
      {0x0378, kCoarseOther, kMarkOther, kCaseOther},  // unassigned
      {0x10FFFF, kCoarseOther, kMarkOther, kCaseOther},
  };
  // Each table is fetched once and handed to its lookup with the code point for every case.
  const uint8_t* coarse = coarse_classes();
  const uint8_t* mark = mark_classes();
  const uint8_t* cased = case_classes();
  for (const ClassCase& c : cases) {
    // Tags every failure below with the code point, since one loop covers all cases.
    SCOPED_TRACE(hex(c.cp));
    EXPECT_EQ(coarse_class(coarse, c.cp), c.coarse);
    EXPECT_EQ(mark_class(mark, c.cp), c.mark);
    EXPECT_EQ(case_class(cased, c.cp), c.case_);
  }
}

// Reference classification written from scratch per code point (a switch on the category and a
// range test for White_Space), checked against every entry of the packed process-wide tables.
constexpr uint8_t kNoCategory = 0xFF;

// White_Space is tested before the category, so the controls U+0009 to U+000D and U+0085 come out
// as whitespace; U+180E and U+200B are not in this list and stay Other.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Code points in no category range (kNoCategory) are Other; letters L* and numbers N* get their
// own classes, and every other category is Other.
uint8_t expected_coarse(uint8_t category, bool ws) {
  if (ws) return kCoarseWhiteSpace;
  if (category == kNoCategory) return kCoarseOther;
  switch (GeneralCategory(category)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
      return kCoarseLetter;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No:
      return kCoarseNumber;
    default:
      return kCoarseOther;
  }
}

// Refines the coarse class: letters and numbers keep their split, and of the rest, marks (Mn, Mc,
// Me) are told apart from the others.
uint8_t expected_mark(uint8_t category, bool ws) {
  if (ws) return kMarkWhiteSpace;
  if (category == kNoCategory) return kMarkOther;
  // Returns only for Letter and Number; any other coarse class falls through to the category
  // switch below.
  switch (expected_coarse(category, false)) {
    case kCoarseLetter:
      return kMarkLetter;
    case kCoarseNumber:
      return kMarkNumber;
  }
  switch (GeneralCategory(category)) {
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me:
      return kMarkMark;
    default:
      return kMarkPunctuationOrSymbol;  // only P* and S* are left
  }
}

// Letters split by case, with Lu and Lt together and Lm and Lo together, e.g. U+01C5 (Lt) gives
// kCaseUpperOrTitle. Non-letters reuse the mark class to choose Mark, Number or Other.
uint8_t expected_case(uint8_t category, bool ws) {
  if (ws) return kCaseWhiteSpace;
  if (category == kNoCategory) return kCaseOther;
  switch (GeneralCategory(category)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Lt:
      return kCaseUpperOrTitle;
    case GeneralCategory::Ll:
      return kCaseLower;
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
      return kCaseModifierOrOtherLetter;
    default:
      break;
  }
  switch (expected_mark(category, false)) {
    case kMarkMark:
      return kCaseMark;
    case kMarkNumber:
      return kCaseNumber;
    default:
      return kCaseOther;
  }
}

TEST(UnicodeClassTables, EveryCodePointMatchesReference) {
  // Expands the ranges into one category byte per code point; code points in no range keep
  // kNoCategory, and where ranges overlap the later one wins.
  std::vector<uint8_t> category(kCodePointCount, kNoCategory);
  for (const CategoryRange& r : category_ranges()) {
    for (uint32_t cp = r.first; cp <= r.last; ++cp) category[cp] = uint8_t(r.category);
  }
  const uint8_t* coarse = coarse_classes();
  const uint8_t* mark = mark_classes();
  const uint8_t* cased = case_classes();
  size_t mismatches = 0;
  // Stops after about 20 mismatches so a broken table reports a sample. Each table counts on its
  // own, so a code point wrong in all three adds 3.
  for (uint32_t cp = 0; cp <= kMaxCodePoint && mismatches < 20; ++cp) {
    const bool ws = is_white_space(cp);
    const uint8_t want[3] = {expected_coarse(category[cp], ws), expected_mark(category[cp], ws),
                             expected_case(category[cp], ws)};
    const uint8_t got[3] = {coarse_class(coarse, cp), mark_class(mark, cp), case_class(cased, cp)};
    for (int t = 0; t < 3; ++t) {
      if (want[t] != got[t]) {
        ++mismatches;
        // t is 0 for coarse, 1 for mark and 2 for case, the order of want and got.
        ADD_FAILURE() << "table " << t << " at " << hex(cp) << ": got " << int(got[t]) << ", want "
                      << int(want[t]);
      }
    }
  }
}

TEST(UnicodeClassTables, CategoryRangesAreMaximal) {
  // The generator merges runs; a split run would still classify correctly but signals that the
  // committed data did not come from it.
  const auto ranges = category_ranges();
  // An empty list would make the loop below pass without checking anything.
  ASSERT_FALSE(ranges.empty());
  // A pair is unmerged only when the second range starts right after the first ends and both share
  // a category; gaps between ranges are allowed.
  for (size_t i = 1; i < ranges.size(); ++i) {
    const bool touching = ranges[i].first == ranges[i - 1].last + 1;
    EXPECT_FALSE(touching && ranges[i].category == ranges[i - 1].category)
        << "unmerged ranges at " << hex(ranges[i].first);
  }
}

// Counts calls to counting_builder across all threads; the test wants exactly one.
std::atomic<int> g_counting_builds{0};

// Builds a table of kNibbleTableBytes with 0x5A in its first byte, so readers can tell they see
// this build's contents.
std::unique_ptr<uint8_t[]> counting_builder() {
  g_counting_builds.fetch_add(1);
  // Holds the build open so the other readers arrive while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto table = std::make_unique<uint8_t[]>(kNibbleTableBytes);
  table[0] = 0x5A;
  return table;
}

// Eight threads spin on go and then call get() together, so several are first readers at once. The
// checks want one build, one shared pointer, and the marker byte visible to every reader.
TEST(UnicodeClassTable, ConcurrentFirstReadersShareOneBuild) {
  // Static: a table is never freed, so it must stay reachable like the process-wide ones.
  static UnicodeClassTable table{&counting_builder};
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<const uint8_t*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of seen; join() makes those writes visible to the
    // checks below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = table.get();
    });
  }
  // Set only after every thread exists, so the get() calls start as close together as the
  // scheduler allows.
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_counting_builds.load(), 1);
  for (const uint8_t* p : seen) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(p[0], 0x5A);  // the published table is the built one, fully visible
  }
  // A later get() returns the same table and builds nothing more.
  EXPECT_EQ(table.get(), seen[0]);
  EXPECT_EQ(g_counting_builds.load(), 1);
}

// One decoding case: the bytes, the position to decode at, and the expected code point and byte
// length.
struct DecodeCase {
  std::vector<uint8_t> text;
  size_t pos;
  uint32_t code_point;
  size_t length;
};

TEST(UnicodeDecode, Cases) {
  const DecodeCase cases[] = {
      {{0xC3, 0xA9}, 0, 0xE9, 2},
      {{0xC2, 0xA0}, 0, 0xA0, 2},
      {{0xC2, 0x85}, 0, 0x85, 2},
      {{0xE6, 0x96, 0x87}, 0, 0x6587, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, 0, 0x1F600, 4},
      {{'a', 0xC3, 0xA9, 'b'}, 1, 0xE9, 2},
      // Not validated: surrogates decode as they are, values past U+10FFFF are clamped.
      {{0xED, 0xA0, 0x80}, 0, 0xD800, 3},
      {{0xF4, 0x90, 0x80, 0x80}, 0, 0x10FFFF, 4},
      {{0xF7, 0xBF, 0xBF, 0xBF}, 0, 0x10FFFF, 4},
      // A sequence cut off by the end of the text: U+10FFFF over the bytes that are left.
      {{'x', 0xE6, 0x96}, 1, 0x10FFFF, 2},
      {{0xC3}, 0, 0x10FFFF, 1},
      {{'x', 0xF0, 0x9F, 0x98}, 1, 0x10FFFF, 3},
      {{0xF0}, 0, 0x10FFFF, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " at " + std::to_string(c.pos));
    // A heap copy of exactly the text's size, so a read past its end shows under ASan.
    auto text = std::make_unique<uint8_t[]>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), text.get());
    const Utf8Char ch = decode_utf8_char(text.get(), c.text.size(), c.pos);
    EXPECT_EQ(ch.code_point, c.code_point);
    EXPECT_EQ(ch.length, c.length);
  }
}

// A position equal to or past the length throws InternalFailure with "index out of range", and so
// does position 0 of an empty text.
TEST(UnicodeDecode, PositionAtOrPastEndIsInternalFailure) {
  const uint8_t text[] = {0xC3, 0xA9};
  for (size_t pos : {size_t{2}, size_t{3}}) {
    try {
      (void)decode_utf8_char(text, sizeof text, pos);
      // Reached only if the call returned instead of throwing.
      ADD_FAILURE() << "no failure at pos " << pos;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "index out of range");
    }
  }
  EXPECT_THROW((void)decode_utf8_char(text, 0, 0), InternalFailure);
}

// Writes the UTF-8 form of any value up to U+10FFFF, surrogates included.
size_t encode_utf8(uint32_t cp, uint8_t* out) {
  // Only values from 0x80 up are passed in, so there is no one-byte branch. Below 0x800, 11 bits
  // split 5+6, e.g. U+00E9 gives C3 A9.
  if (cp < 0x800) {
    out[0] = uint8_t(0xC0 | (cp >> 6));
    out[1] = uint8_t(0x80 | (cp & 0x3F));
    return 2;
  }
  // Three bytes carry 16 bits split 4+6+6, e.g. U+6587 gives E6 96 87. Surrogates D800 to DFFF are
  // encoded like any other value.
  if (cp < 0x10000) {
    out[0] = uint8_t(0xE0 | (cp >> 12));
    out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (cp & 0x3F));
    return 3;
  }
  // Four bytes carry 21 bits split 3+6+6+6, e.g. U+1F600 gives F0 9F 98 80.
  out[0] = uint8_t(0xF0 | (cp >> 18));
  out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (cp & 0x3F));
  return 4;
}

// Runs from U+0080 to kMaxCodePoint, surrogates included, through the length-checked decoder and
// through decode_utf8_char_unchecked, which is given only the pointer.
TEST(UnicodeDecode, EveryMultiByteCodePointRoundTrips) {
  uint8_t buf[4];
  for (uint32_t cp = 0x80; cp <= kMaxCodePoint; ++cp) {
    const size_t n = encode_utf8(cp, buf);
    const Utf8Char ch = decode_utf8_char(buf, n, 0);
    const Utf8Char in_place = decode_utf8_char_unchecked(buf);
    if (ch.code_point != cp || ch.length != n || in_place.code_point != cp ||
        in_place.length != n) {
      // FAIL returns at the first bad code point, so a broken decoder reports once instead of for
      // every code point.
      FAIL() << hex(cp) << " decodes as " << ch.code_point << "/" << ch.length << " and "
             << in_place.code_point << "/" << in_place.length;
    }
  }
}

}  // namespace
}  // namespace vornalith
