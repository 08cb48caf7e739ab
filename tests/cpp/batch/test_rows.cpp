/*
 * Tests two batch helpers: building a padded id matrix from a flat id array plus per-row lengths,
 * and scanning documents for a set of substrings. batch_of flattens rows into that
 * ids-plus-lengths form, build passes it to build_padded_matrix, and matrix_rows slices the result
 * back into rows. Those rows are compared with reference_rows, which assembles each row on its
 * own. Further tests pin the order in which settings are refused, empty shapes, widths too large
 * for the address space (an InternalFailure) versus sizes the system refuses (a Memory refusal),
 * and lengths that disagree with the ids. The substring half compares present_flags and
 * forbid_scan, serial and parallel, with plain std::string::find containment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "batch/forbid_scan.h"
#include "batch/padded_matrix.h"
#include "test_support.h"

namespace vornalith {
namespace {

using Ids = std::vector<uint32_t>;

// The flat form the builder takes: every row's ids back to back in ids, and lengths[i] holding the
// id count of row i, so rows {1,2},{3} become ids {1,2,3} and lengths {2,1}.
struct Batch {
  Ids ids;
  std::vector<uint64_t> lengths;
};

Batch batch_of(const std::vector<Ids>& rows) {
  Batch b;
  for (const Ids& r : rows) {
    b.ids.insert(b.ids.end(), r.begin(), r.end());
    b.lengths.push_back(r.size());
  }
  return b;
}

Result<PaddedMatrix, PaddedMatrixRefusal> build(const Batch& b, const PadSettings& s,
                                                bool parallel = false) {
  return build_padded_matrix(b.ids, b.lengths, s, parallel);
}

// Takes the row count from lengths and slices the row-major ids into rows of width ids each, row i
// starting at i*width; with width 3, row 1 is ids[3..6).
std::vector<Ids> matrix_rows(const PaddedMatrix& m) {
  std::vector<Ids> rows;
  for (size_t i = 0; i < m.lengths.size(); ++i) {
    rows.emplace_back(m.ids.begin() + i * m.width, m.ids.begin() + (i + 1) * m.width);
  }
  return rows;
}

// The matrix written the plain way: each row assembled on its own, then padded.
std::vector<Ids> reference_rows(const std::vector<Ids>& rows, const PadSettings& s,
                                std::vector<uint64_t>& lengths) {
  // special counts the prefix and suffix ids that every row carries whatever its content.
  const size_t special = s.prefix.size() + s.suffix.size();
  std::vector<Ids> content;
  size_t width = 0;
  for (const Ids& r : rows) {
    size_t keep = r.size();
    // Truncation keeps room for the specials: with max_length 5, one prefix id and one suffix id,
    // a 7-id row keeps 3 ids. The subtraction needs max_length >= special, which the random test
    // always sets up.
    if (s.truncate) keep = std::min<size_t>(keep, *s.max_length - special);
    Ids c = s.prefix;
    if (s.truncate_left) {
      // Left truncation keeps the last keep ids; with keep 3, {1,2,3,4,5,6,7} keeps {5,6,7}.
      c.insert(c.end(), r.end() - keep, r.end());
    } else {
      c.insert(c.end(), r.begin(), r.begin() + keep);
    }
    c.insert(c.end(), s.suffix.begin(), s.suffix.end());
    width = std::max(width, c.size());
    // lengths hold the content size before padding, which is what the builder is expected to
    // report per row.
    lengths.push_back(c.size());
    content.push_back(std::move(c));
  }
  // A fixed width replaces the widest row. The random test only asks for it when every row fits,
  // so width - c.size() below cannot wrap.
  if (s.pad_to_max_length) width = *s.max_length;
  for (Ids& c : content) {
    const Ids padding(width - c.size(), s.pad_id);
    // Left padding puts the pad ids before the prefix; right padding puts them after the suffix.
    c.insert(s.pad_left ? c.begin() : c.end(), padding.begin(), padding.end());
  }
  return content;
}

TEST(PaddedMatrix, RandomBatchesMatchRowsBuiltOneByOne) {
  auto rng = testing::make_rng(1);
  for (int round = 0; round < 400; ++round) {
    // Up to 11 rows; about a third are empty, the rest have 0 to 39 ids.
    std::vector<Ids> rows(rng() % 12);
    for (Ids& r : rows) {
      r.resize(rng() % 3 == 0 ? 0 : rng() % 40);
      for (uint32_t& id : r) id = uint32_t(rng() % 50000);
    }
    PadSettings s;
    // The pad id is either 0 or an arbitrary 32-bit value, so a padding value other than zero is
    // also covered.
    s.pad_id = rng() % 2 ? 0 : uint32_t(rng());
    s.prefix.resize(rng() % 3, 7);
    s.suffix.resize(rng() % 3, 9);
    s.pad_left = rng() % 2;
    s.truncate_left = rng() % 2;
    s.truncate = rng() % 2;
    const size_t special = s.prefix.size() + s.suffix.size();
    // max_length is at least special, so the budget for row ids runs from 0 to 29 and may truncate
    // every row down to just its specials.
    if (s.truncate) s.max_length = special + rng() % 30;
    if (rng() % 3 == 0) {
      s.pad_to_max_length = true;
      // Without truncation, max_length of special + 40 to 44 fits the longest possible row (39 ids
      // plus specials); a smaller one would make the builder refuse.
      if (!s.max_length) s.max_length = special + 40 + rng() % 5;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint64_t> lengths;
    const std::vector<Ids> expected = reference_rows(rows, s, lengths);
    const Batch b = batch_of(rows);
    // Serial and parallel builds must both equal the row-by-row reference.
    for (const bool parallel : {false, true}) {
      auto m = build(b, s, parallel);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(matrix_rows(m.value()), expected);
      EXPECT_EQ(m.value().lengths, lengths);
      // With no rows there is no row to measure, so the width is max_length when padding to it and
      // 0 otherwise.
      EXPECT_EQ(m.value().width,
                expected.empty() ? (s.pad_to_max_length ? *s.max_length : 0) : expected[0].size());
    }
  }
}

// Each failing case also breaks a rule checked later, so the expected message shows which check
// runs first.
TEST(PaddedMatrix, SettingsThatDoNotFitFailInOrder) {
  const Batch b = batch_of({{1, 2, 3, 4, 5}, {6}});
  struct Case {
    const char* name;
    PadSettings s;
    const char* message;
  };
  const auto settings = [](std::optional<uint64_t> max_length, bool truncate, bool pad_to_max,
                           Ids prefix = {}, Ids suffix = {}) {
    PadSettings s;
    s.max_length = max_length;
    s.truncate = truncate;
    s.pad_to_max_length = pad_to_max;
    s.prefix = std::move(prefix);
    s.suffix = std::move(suffix);
    return s;
  };
  // Worked case four: row {1,2,3,4,5} with one prefix id and one suffix id is 7 ids, one past
  // max_length 6, and truncation is off.
  const Case cases[] = {
      {"truncate without max_length, checked first", settings(std::nullopt, true, true),
       "truncate requires max_length"},
      {"no room for the specials", settings(1, true, true, {1}, {2}),
       "max_length=1 leaves no room for the 2 special tokens added per sequence"},
      {"pad_to_max_length without max_length", settings(std::nullopt, false, true),
       "pad_to_max_length requires max_length"},
      {"a row longer than max_length", settings(6, false, true, {1}, {2}),
       "a sequence is 7 ids long but padding to max_length=6 was requested without truncation; "
       "enable truncation or raise max_length"},
  };
  for (const Case& c : cases) {
    auto m = build(b, c.s);
    ASSERT_FALSE(m.ok()) << c.name;
    // Every refusal here is of kind Settings, not Memory.
    EXPECT_EQ(m.error().kind, PaddedMatrixRefusal::Kind::Settings) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
  // The limits themselves pass: a row exactly max_length long, and a budget of 0.
  EXPECT_TRUE(build(b, settings(7, false, true, {1}, {2})).ok());
  // max_length 2 minus the two specials leaves a budget of 0, so truncation reduces each row to
  // just its prefix and suffix.
  auto only_specials = build(b, settings(2, true, false, {1}, {2}));
  ASSERT_TRUE(only_specials.ok());
  EXPECT_EQ(matrix_rows(only_specials.value()), (std::vector<Ids>{{1, 2}, {1, 2}}));
}

// Checks no rows, no rows with a fixed width (width 4, yet no ids), and three empty rows (width 0,
// lengths all zero).
TEST(PaddedMatrix, EmptyShapes) {
  PadSettings s;
  auto none = build(batch_of({}), s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().width, 0u);
  EXPECT_TRUE(none.value().lengths.empty());
  s.max_length = 4;
  s.pad_to_max_length = true;
  auto fixed = build(batch_of({}), s);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value().width, 4u);
  EXPECT_TRUE(fixed.value().ids.empty());
  auto empty_rows = build(batch_of({{}, {}, {}}), PadSettings{});
  ASSERT_TRUE(empty_rows.ok());
  EXPECT_EQ(empty_rows.value().width, 0u);
  EXPECT_EQ(empty_rows.value().lengths, (std::vector<uint64_t>{0, 0, 0}));
}

TEST(PaddedMatrix, SizeBeyondTheAddressSpaceIsAnInternalFailureBeforeAnyAllocation) {
  const Batch two = batch_of({{1}, {2}});
  // With two rows of 4-byte uint32 ids the byte count is 8 * max_length: 2^63 for 2^60, and past
  // 2^64 for the larger values, so the size cannot be represented for any of them.
  for (const uint64_t max_length :
       {uint64_t{1} << 62, uint64_t{1} << 61, uint64_t{1} << 60,
        std::numeric_limits<uint64_t>::max() / 2 + 1, std::numeric_limits<uint64_t>::max()}) {
    PadSettings s;
    s.max_length = max_length;
    s.pad_to_max_length = true;
    try {
      (void)build(two, s);
      // Reached only when build returns without throwing, whether or not its result is ok.
      ADD_FAILURE() << "no failure for max_length " << max_length;
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), kPaddedMatrixTooLarge);
    }
  }
  // Without rows there is nothing to allocate, whatever the width.
  PadSettings s;
  // With zero rows the element count is 0 whatever the width, so even 2^62 builds.
  s.max_length = uint64_t{1} << 62;
  s.pad_to_max_length = true;
  EXPECT_TRUE(build(batch_of({}), s).ok());
}

// A size the address space holds but the system cannot give (128 TiB) is refused as a lack of
// memory, for the caller to raise; nothing is left allocated.
TEST(PaddedMatrix, MemoryTheSystemRefusesIsReportedNotFatal) {
  PadSettings s;
  // Two rows of width 2^44 at 4 bytes each is 2^47 bytes, the 128 TiB in the message; 2^44 is the
  // 17592186044416 in the shape.
  s.max_length = uint64_t{1} << 44;
  s.pad_to_max_length = true;
  for (const uint32_t pad_id : {0u, 7u}) {  // a zeroed allocation, and one filled afterwards
    s.pad_id = pad_id;
    auto m = build(batch_of({{1}, {2}}), s);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, PaddedMatrixRefusal::Kind::Memory);
    EXPECT_EQ(m.error().message(),
              "Unable to allocate 128.00 TiB for a padded matrix of shape (2, 17592186044416) and "
              "data type uint32");
  }
}

// Lengths that sum to 3 over 2 ids, and lengths that sum to 1 and leave an id unused, must both
// throw.
TEST(PaddedMatrix, RowLengthsPastTheIdsAreAnInternalFailure) {
  const Ids ids{1, 2};
  const std::vector<uint64_t> too_long{1, 2};
  EXPECT_THROW((void)build_padded_matrix(ids, too_long, PadSettings{}, false), InternalFailure);
  const std::vector<uint64_t> short_of_ids{1};
  EXPECT_THROW((void)build_padded_matrix(ids, short_of_ids, PadSettings{}, false), InternalFailure);
}

// ---- Substring sets and the forbid scan ------------------------------------------------------

SubstringSet set_of(const std::vector<std::string>& patterns) {
  // The views point into patterns, which the caller keeps alive for the whole build.
  const std::vector<std::string_view> views(patterns.begin(), patterns.end());
  auto set = build_substring_set(views);
  EXPECT_TRUE(set.ok());
  return std::move(set).value();
}

// Returns the indices of the patterns that occur in text, by way of the per-pattern flags.
std::vector<uint32_t> present(const SubstringSet& set, const std::string& text) {
  return flagged_indices(
      present_flags(set, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reference for the scan: pattern i is listed once, in index order, if any text contains it.
// find("") succeeds on every text, even an empty one, so an empty pattern is listed whenever there
// is at least one text.
std::vector<uint32_t> contained(const std::vector<std::string>& patterns,
                                const std::vector<std::string>& texts) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (const std::string& t : texts) {
      if (t.find(patterns[i]) != std::string::npos) {
        out.push_back(uint32_t(i));
        break;
      }
    }
  }
  return out;
}

// Each view points into a string of texts, so texts must outlive the views.
std::vector<DocumentView> views_of(const std::vector<std::string>& texts) {
  std::vector<DocumentView> v;
  for (const std::string& t : texts)
    v.push_back({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  return v;
}

TEST(SubstringSet, Cases) {
  // Duplicates keep separate indices (0 and 2 are both reported), the empty pattern at index 3
  // occurs in every text, and matching is byte for byte, so "AB" matches nothing but the empty
  // pattern.
  const SubstringSet set = set_of({"ab", "b", "ab", "", "\xc3\xa9", "e"});
  EXPECT_EQ(set.pattern_count, 6u);
  EXPECT_EQ(present(set, "xab"), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(present(set, ""), (std::vector<uint32_t>{3}));
  EXPECT_EQ(present(set, "caf\xc3\xa9"), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(present(set, "AB"), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(present(set_of({}), "anything").empty());
}

TEST(SubstringSet, RandomSetsMatchPlainContainment) {
  auto rng = testing::make_rng(2);
  // Bytes are picked one at a time, so the multi-byte sequence in the alphabet can also appear
  // split or partial.
  const std::string alphabet = "abc\xc3\xa9 ";
  const auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns(rng() % 8);
    for (std::string& p : patterns) p = random_text(4);
    std::vector<std::string> texts(rng() % 6);
    for (std::string& t : texts) t = random_text(30);
    const SubstringSet set = set_of(patterns);
    // Each text alone gives the same indices as plain containment.
    for (const std::string& t : texts) EXPECT_EQ(present(set, t), contained(patterns, {t}));
    const std::vector<uint32_t> expected = contained(patterns, texts);
    // Over all texts, forbid_scan reports each pattern found in any document once, and parallel
    // must equal serial.
    EXPECT_EQ(forbid_scan(set, views_of(texts), false), expected);
    EXPECT_EQ(forbid_scan(set, views_of(texts), true), expected);
  }
}

TEST(ForbidScan, ManyDocumentsInParallelGiveTheSerialResult) {
  // Only documents 123 and 19999 hold hits, so a scan has to reach both the middle and the last
  // document; pattern 1 occurs nowhere and must not be reported.
  std::vector<std::string> texts(20000, "plain text without anything");
  texts[123] += " <|a|>";
  texts[19999] += " <|c|>";
  const SubstringSet set = set_of({"<|a|>", "<|b|>", "<|c|>"});
  EXPECT_EQ(forbid_scan(set, views_of(texts), false), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(forbid_scan(set, views_of(texts), true), (std::vector<uint32_t>{0, 2}));
  // Only documents can hold an empty pattern: no documents, no hit.
  EXPECT_TRUE(forbid_scan(set_of({""}), {}, true).empty());
  EXPECT_EQ(forbid_scan(set_of({""}), views_of({""}), true), (std::vector<uint32_t>{0}));
}

}  // namespace
}  // namespace vornalith
