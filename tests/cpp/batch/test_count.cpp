#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "batch/count.h"
#include "pretokenize/fast/r50k.h"
#include "test_support.h"
#include "util/console.h"

namespace vornalith {
namespace {

using Sorted = std::map<std::string, uint64_t>;

template <class Counts>
Sorted sorted(const Counts& counts) {
  Sorted out;
  counts.for_each([&](std::string_view key, uint64_t count) {
    EXPECT_TRUE(out.emplace(std::string(key), count).second) << "a key is listed once";
  });
  EXPECT_EQ(out.size(), counts.size());
  return out;
}

Sorted count_with(std::string_view text, std::string_view separator, size_t threads) {
  return sorted(
      count_planned_ranges(text, separator, plan_count_ranges(text, separator, threads)));
}

// The documents as the left-to-right scan of the whole text cuts them.
std::vector<std::string_view> reference_documents(std::string_view text, std::string_view sep) {
  if (sep.empty()) return text.empty() ? std::vector<std::string_view>{} : std::vector{text};
  std::vector<std::string_view> docs;
  size_t at = 0;
  for (;;) {
    const size_t hit = text.find(sep, at);
    const size_t stop = hit == std::string_view::npos ? text.size() : hit;
    if (stop > at) docs.push_back(text.substr(at, stop - at));
    if (hit == std::string_view::npos) return docs;
    at = hit + sep.size();
  }
}

// Counts of the reference documents, pretokenized one pretoken at a time on the scalar path.
Sorted reference_counts(std::string_view text, std::string_view sep) {
  Sorted out;
  for (std::string_view doc : reference_documents(text, sep)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(doc.data());
    FastPretokenIter it = make_pretoken_iter(0, false);
    PretokenSpan span;
    while (next_pretoken_r50k(it, bytes, doc.size(), span)) {
      ++out[std::string(doc.substr(span.start, span.end - span.start))];
    }
  }
  return out;
}

const std::string kEot = "<|endoftext|>";

TEST(PretokenCounts, SmallCases) {
  struct Case {
    std::string text, separator;
    Sorted expected;
  };
  const std::vector<Case> cases = {
      {"a a" + kEot + "a", kEot, {{"a", 2}, {" a", 1}}},
      {"hello world" + kEot + "hello world", kEot, {{"hello", 2}, {" world", 2}}},
      {"a" + kEot + kEot + "b" + kEot, kEot, {{"a", 1}, {"b", 1}}},
      {kEot + "a", kEot, {{"a", 1}}},
      {"", kEot, {}},
      {"", "", {}},
      {"a" + kEot + "b", "", {{"a", 1}, {"<|", 1}, {"endoftext", 1}, {"|>", 1}, {"b", 1}}},
      {"one two", "never there", {{"one", 1}, {" two", 1}}},
      {"x", "longer than the text", {{"x", 1}}},
      {"xaaay", "aa", {{"x", 1}, {"ay", 1}}},
  };
  for (const Case& c : cases) {
    for (size_t threads : {1, 2, 3, 8}) {
      EXPECT_EQ(count_with(c.text, c.separator, threads), c.expected)
          << "text " << c.text << " separator " << c.separator << " threads " << threads;
    }
  }
}

TEST(PretokenCounts, LongRunIsOneKey) {
  const std::string run(70000, 'q');
  EXPECT_EQ(count_with(run, kEot, 4), (Sorted{{run, 1}}));
}

TEST(PlanCountRanges, Boundaries) {
  struct Case {
    std::string text, separator;
    size_t threads;
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"", kEot, 4, {0, 0}},
      {"abc", "", 4, {0, 3}},
      {"abc", "b", 1, {0, 3}},
      {"abcdef", "zz", 3, {0, 6}},  // never found: the planning stops
      {"ab|cd|ef|", "|", 3, {0, 6, 9}},  // the second step finds the occurrence that ends the text
      {"ab|cd|ef|", "|", 4, {0, 3, 6, 9}},  // the last step ends at the end of the text
      {"ab||||||", "|", 3, {0, 3, 5, 8}},
      // The occurrence of "aa" at 2 overlaps the one at 1, which the whole scan takes instead.
      {"xaaay", "aa", 2, {0, 5}},
      // The whole split takes the occurrences at 1 and 3: the range ends after the one at 3.
      {"xaaaay", "aa", 2, {0, 5, 6}},
      {"\n\n\n\nA\n\n\nB", "\n\n", 2, {0, 7, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_count_ranges(c.text, c.separator, c.threads), c.expected)
        << "text " << c.text << " threads " << c.threads;
  }
}

TEST(PretokenCounts, AnyThreadCountCutsTheWholeScansDocuments) {
  // Short texts over the bytes where separators overlap themselves and each other, against the
  // documents of the whole-text scan, for every separator and many divisions into ranges.
  const std::vector<std::string> pieces = {"a", "a", "x", "\n", "\n", " ", "ab", "aba", kEot, "é"};
  const std::vector<std::string> separators = {"aa", "\n\n", "aba", "a", kEot, "\n", ""};
  std::mt19937_64 rng = testing::make_rng(18);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    for (const std::string& sep : separators) {
      const Sorted expected = reference_counts(text, sep);
      for (size_t threads : {1, 2, 3, 4, 7, 16, 64}) {
        ASSERT_EQ(count_with(text, sep, threads), expected)
            << "text [" << text << "] separator [" << sep << "] threads " << threads;
      }
    }
  }
}

TEST(PretokenCounts, CorpusEqualForEveryThreadCount) {
  VORNALITH_DATA_OR_SKIP(moby, "text/en_gutenberg_moby_dick.txt.xz");
  std::string text;
  for (size_t at = 0; at < moby.size(); at += 5000) text += moby.substr(at, 5000) + kEot;
  const Sorted one = count_with(text, kEot, 1);
  EXPECT_EQ(one, reference_counts(text, kEot));
  for (size_t threads : {2, 8, 64}) EXPECT_EQ(count_with(text, kEot, threads), one) << threads;
  // The whole count on the pool, whatever its size.
  EXPECT_EQ(sorted(count_pretokens_parallel(text, kEot)), one);
}

TEST(PretokenCounts, OwnedKeysCountAlike) {
  VORNALITH_DATA_OR_SKIP(text, "text/mixed_multilingual_sample.txt");
  PretokenCounts views;
  OwnedPretokenCounts owned;
  for (std::string_view doc : reference_documents(text, "\n")) {
    count_pretokens_r50k(views, doc);
    count_document_pretokens(owned, std::string(doc));  // the document goes, the keys stay
  }
  EXPECT_EQ(sorted(owned), sorted(views));
}

TEST(MergePretokenCounts, AddsRightIntoLeft) {
  const std::string_view text = "a b a c";
  PretokenCounts left, right;
  count_pretokens_r50k(left, text.substr(0, 3));  // a, " b"
  count_pretokens_r50k(right, text.substr(3));    // " a", " c"
  count_pretokens_r50k(right, text.substr(0, 1));  // a
  EXPECT_EQ(sorted(merge_pretoken_counts(std::move(left), std::move(right))),
            (Sorted{{"a", 2}, {" b", 1}, {" a", 1}, {" c", 1}}));
  PretokenCounts empty, other;
  count_pretokens_r50k(other, "z");
  EXPECT_EQ(sorted(merge_pretoken_counts(std::move(empty), std::move(other))), (Sorted{{"z", 1}}));

  OwnedPretokenCounts owned_left, owned_right;
  count_document_pretokens(owned_left, "x y");
  count_document_pretokens(owned_right, "x x");
  EXPECT_EQ(sorted(merge_pretoken_counts(std::move(owned_left), std::move(owned_right))),
            (Sorted{{"x", 2}, {" y", 1}, {" x", 1}}));
}

TEST(PretokenCountsTable, AgreesWithAnOrderedMap) {
  // Keys of every length around the 15 bytes kept inside a slot, many sharing prefixes, enough
  // of them to grow every shard several times and to merge shard by shard on the pool; then a
  // copy, a merge and a drain.
  std::mt19937_64 rng = testing::make_rng(7);
  Sorted expected;
  PretokenCounts views, more;
  OwnedPretokenCounts owned, owned_more;
  std::vector<std::string> keys;
  for (int i = 0; i < 200000; ++i) {
    std::string key(1 + rng() % 40, 'x');
    for (char& c : key) c = "ab\xC3\xA9 "[rng() % 5];
    keys.push_back(std::move(key));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t n = 1 + rng() % 3;
    expected[keys[i]] += n;
    if (i % 2 == 0) {
      views.add(keys[i], n);
      owned.add(std::string(keys[i]), n);  // the temporary goes; the owned key stays
    } else {
      more.add(keys[i], n);
      owned_more.add(std::string(keys[i]), n);
    }
  }
  ASSERT_GT(expected.size(), size_t(1) << 16) << "enough keys for the merge on the pool";
  const PretokenCounts copy = views;
  EXPECT_EQ(sorted(copy), sorted(views));
  EXPECT_EQ(sorted(merge_pretoken_counts(std::move(views), std::move(more))), expected);
  OwnedPretokenCounts merged = merge_pretoken_counts(std::move(owned), std::move(owned_more));
  EXPECT_EQ(sorted(merged), expected);
  EXPECT_EQ(merged.count_of(keys[0]), expected[keys[0]]);
  EXPECT_EQ(merged.count_of("absent key, longer than fifteen bytes"), 0u);
  Sorted drained;
  merged.drain([&](std::string_view k, uint64_t c) { drained[std::string(k)] = c; });
  EXPECT_EQ(drained, expected);
  EXPECT_TRUE(merged.empty());
}

TEST(DurationText, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {2'000'000'000, "2s"},        {1'250'000'000, "1.25s"},   {830'500'000, "830.5ms"},
      {12'345, "12.345\xC2\xB5s"},  {640, "640ns"},             {0, "0ns"},
      {-5, "0ns"},                  {1'000'000, "1ms"},         {1'000'000'001, "1.000000001s"},
      {999, "999ns"},               {61'000'000'000, "61s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(ns), text) << ns;
}

}  // namespace
}  // namespace vornalith
