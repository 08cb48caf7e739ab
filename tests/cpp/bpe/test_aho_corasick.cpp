/*
 * Checks the AhoCorasick matcher against a brute-force Reference that looks up every substring of
 * the text in a map from pattern to indices. Leftmost-longest matching is compared as iteration:
 * non_overlapping calls a finder repeatedly, restarting at each match's end, and the same loop
 * drives both sides. Overlapping matches are compared after sorting, and the matcher must also
 * deliver them in non-decreasing end order. expect_like_reference repeats this for every build
 * form in kForms and from random start offsets. The tests feed it hand-picked cases, pattern sets
 * using all 256 bytes, random sets with duplicates, prefixes and repeated runs, and ten thousand
 * patterns.
 */
#include "bpe/aho_corasick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "test_support.h"

namespace vornalith {
namespace {

using Patterns = std::vector<std::string>;

// Matches as (pattern, start, end) tuples, which GoogleTest prints readably.
using Triple = std::tuple<uint32_t, size_t, size_t>;
std::vector<Triple> triples(const std::vector<AcMatch>& v) {
  std::vector<Triple> out;
  for (const AcMatch& m : v) out.emplace_back(m.pattern, m.start, m.end);
  return out;
}
std::vector<Triple> triples(const std::optional<AcMatch>& m) {
  // An optional becomes zero or one triple, so single lookups compare with the same printing.
  return m ? triples(std::vector<AcMatch>{*m}) : std::vector<Triple>{};
}

// On failure the error text is recorded and nullptr returned, so each caller asserts on the
// pointer.
std::shared_ptr<const AhoCorasick> build(const Patterns& patterns, const AcBuildOptions& opt = {}) {
  const std::vector<std::string_view> views(patterns.begin(), patterns.end());
  auto built = AhoCorasick::build(views, opt);
  if (!built) ADD_FAILURE() << built.error().render();
  return built ? built.value() : nullptr;
}

// Brute force: every substring of the text looked up among the patterns.
class Reference {
 public:
  explicit Reference(const Patterns& patterns) {
    for (uint32_t k = 0; k < patterns.size(); ++k) {
      // Empty patterns are skipped, so the reference never reports them; the hand-written case
      // {""} on "abc" expects the same from the matcher.
      if (patterns[k].empty()) continue;
      // Duplicate patterns share one key, and their indices are appended in ascending order.
      ids_[patterns[k]].push_back(k);
      max_len_ = std::max(max_len_, patterns[k].size());
    }
  }

  // Returns the first start position with any match, the longest length there, and the lowest
  // index among equal patterns; {"abc","x","abc"} on "xabc" from 0 gives x at [0,1), then from 1
  // gives index 0 at [1,4).
  std::optional<AcMatch> leftmost_longest(std::string_view text, size_t from) const {
    for (size_t start = from; start < text.size(); ++start) {
      // len is capped by the remaining text, so substr always stays in range.
      for (size_t len = std::min(max_len_, text.size() - start); len > 0; --len) {
        const auto it = ids_.find(std::string(text.substr(start, len)));
        if (it != ids_.end()) return AcMatch{it->second.front(), start, start + len};
      }
    }
    return std::nullopt;
  }

  // Every index of a duplicated pattern is reported. Output is ordered by start and then length,
  // unlike the matcher's end order, so both sides are sorted before comparing.
  std::vector<AcMatch> overlapping(std::string_view text) const {
    std::vector<AcMatch> out;
    for (size_t start = 0; start < text.size(); ++start) {
      for (size_t len = 1; len <= std::min(max_len_, text.size() - start); ++len) {
        const auto it = ids_.find(std::string(text.substr(start, len)));
        if (it == ids_.end()) continue;
        for (const uint32_t k : it->second) out.push_back({k, start, start + len});
      }
    }
    return out;
  }

 private:
  std::unordered_map<std::string, std::vector<uint32_t>> ids_;
  size_t max_len_ = 0;
};

template <class Find>
std::vector<AcMatch> non_overlapping(std::string_view text, Find find) {
  std::vector<AcMatch> out;
  size_t from = 0;
  while (const std::optional<AcMatch> m = find(text, from)) {
    out.push_back(*m);
    from = m->end;
  }
  return out;
}

std::vector<AcMatch> all_overlapping(const AhoCorasick& ac, std::string_view text) {
  std::vector<AcMatch> out;
  // Returning true keeps the scan going; SizesAndEarlyStop shows a false return ending it.
  ac.for_each_overlapping(text, [&](const AcMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::vector<Triple> sorted(const std::vector<AcMatch>& v) {
  std::vector<Triple> out = triples(v);
  std::sort(out.begin(), out.end());
  return out;
}

// Every internal form: the real one, the scalar prefilter, and nearly all states sparse.
const std::vector<AcBuildOptions> kForms = {{}, {0, false}, {1, true}, {3, false}, {20, true}};

// Checks every internal form against the reference on one text, from several start positions.
void expect_like_reference(const Patterns& patterns, const std::string& text,
                           std::mt19937_64& rng) {
  const Reference ref(patterns);
  const auto expected_ll = triples(non_overlapping(
      text, [&](std::string_view t, size_t from) { return ref.leftmost_longest(t, from); }));
  const auto expected_all = sorted(ref.overlapping(text));
  for (const AcBuildOptions& form : kForms) {
    const auto ac = build(patterns, form);
    ASSERT_TRUE(ac);
    SCOPED_TRACE(::testing::Message()
                 << "max_dense_states " << form.max_dense_states << " simd " << form.allow_simd);
    EXPECT_EQ(triples(non_overlapping(text,
                                      [&](std::string_view t, size_t from) {
                                        return ac->find_leftmost_longest(t, from);
                                      })),
              expected_ll);
    const auto got_all = all_overlapping(*ac, text);
    // Overlapping matches must arrive with non-decreasing end positions.
    EXPECT_TRUE(std::is_sorted(got_all.begin(), got_all.end(),
                               [](const AcMatch& a, const AcMatch& b) { return a.end < b.end; }));
    EXPECT_EQ(sorted(got_all), expected_all);
    for (int k = 0; k < 3; ++k) {
      // from can reach text.size() + 1, one past the end, where both sides must find nothing.
      const size_t from = std::uniform_int_distribution<size_t>(0, text.size() + 1)(rng);
      EXPECT_EQ(triples(ac->find_leftmost_longest(text, from)),
                triples(ref.leftmost_longest(text, from)))
          << "from " << from;
    }
  }
}

TEST(AhoCorasickTable, LeftmostLongestIteration) {
  struct Case {
    Patterns patterns;
    std::string text;
    std::vector<AcMatch> expected;
  };
  // Worked case: {"abcd","bc","c"} on "abcabcd" finds "bc" at [1,3) because "abcd" fails at the
  // second 'a', then restarts at 3 and finds "abcd" at [3,7).
  const std::vector<Case> cases = {
      {{"ab", "abc"}, "abcd", {{1, 0, 3}}},
      {{"ab", "bc"}, "abc", {{0, 0, 2}}},
      {{"b", "abcd"}, "abce", {{0, 1, 2}}},
      {{"abcd", "bc"}, "abcx", {{1, 1, 3}}},
      {{"abcd", "bc", "c"}, "abcabcd", {{1, 1, 3}, {0, 3, 7}}},
      {{"abcd", "c"}, "abcx", {{1, 2, 3}}},
      {{"abcd", "bc", "c"}, "xabcd", {{0, 1, 5}}},
      {{"a", "ab", "abc"}, "abab", {{1, 0, 2}, {1, 2, 4}}},
      {{"abc", "x", "abc"}, "xabc", {{1, 0, 1}, {0, 1, 4}}},
      {{"", "a"}, "aa", {{1, 0, 1}, {1, 1, 2}}},
      {{"aa", "aaa"}, "aaaaa", {{1, 0, 3}, {0, 3, 5}}},
      {{std::string("\0\xFF", 2), "\xFF"}, std::string("\xFF\0\xFF\0", 4), {{1, 0, 1}, {0, 1, 3}}},
      {{"<|endoftext|>", "<|end|>"}, "a<|end<|endoftext|>", {{0, 6, 19}}},
      {{"x"}, "", {}},
      {{}, "abc", {}},
      {{""}, "abc", {}},
  };
  for (const Case& c : cases) {
    const auto ac = build(c.patterns);
    ASSERT_TRUE(ac);
    EXPECT_EQ(triples(non_overlapping(c.text,
                                      [&](std::string_view t, size_t from) {
                                        return ac->find_leftmost_longest(t, from);
                                      })),
              triples(c.expected))
        << "text " << ::testing::PrintToString(c.text);
  }
}

TEST(AhoCorasickTable, SizesAndEarlyStop) {
  const auto ac = build({"ab", "", "abcde", "b"});
  ASSERT_TRUE(ac);
  // The empty pattern still counts toward pattern_count, while max_pattern_length is that of
  // "abcde".
  EXPECT_EQ(ac->pattern_count(), 4u);
  EXPECT_EQ(ac->max_pattern_length(), 5u);

  int calls = 0;
  // The callback returns false on its second call, so the scan stops after exactly two matches.
  ac->for_each_overlapping("xxabcde ab", [&](const AcMatch&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  calls = 0;
  // A callback returning nothing visits all five matches: "ab" and "b" in "abcde", "abcde" itself,
  // then "ab" and "b" at the end; the empty pattern yields none.
  ac->for_each_overlapping("xxabcde ab", [&](const AcMatch&) { ++calls; });
  EXPECT_EQ(calls, 5);
}

// All 256 bytes in patterns (no class left for "other bytes"), and a single-byte pattern set.
TEST(AhoCorasickTable, EveryByteAndOneByte) {
  auto rng = testing::make_rng(7);
  Patterns every;
  // Every byte value starts a pattern, and a single-byte pattern is added as well.
  for (int b = 0; b < 256; ++b) every.push_back(std::string(1, static_cast<char>(b)) + "q");
  every.push_back(std::string("\x80", 1));
  std::string text;
  for (int k = 0; k < 600; ++k) text.push_back(static_cast<char>(rng() % 256));
  // The text ends with a known two-byte pattern, so at least one match is certain.
  text += "\x80q";
  expect_like_reference(every, text, rng);
  expect_like_reference({"q"}, text, rng);
}

// One family of random inputs: bytes that patterns and texts draw from, with size limits for the
// pattern sets.
struct RandomSetup {
  const char* name;
  std::string pattern_bytes;
  std::string text_bytes;  // repeated bytes make them more frequent
  size_t max_patterns;
  size_t max_pattern_len;
};

TEST(AhoCorasickDifferential, RandomPatternSets) {
  const std::vector<RandomSetup> setups = {
      {"abc", "abc", "abc", 8, 5},
      {"abc with 00 FF, sparse text", std::string("ab\0\xFF", 4),
       std::string("abzzzzzzzzzzzzzzzzzzzz\0\xFF", 25), 12, 6},
      {"one letter", "a", "aaab", 6, 7},
      {"nine to sixteen first bytes", "abcdefghijkl", "abcdefghijklzzzzzzzzzzzzzzzzzz", 30, 4},
      {"many first bytes", "abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstuvwxyz     ", 40, 4},
  };
  auto rng = testing::make_rng(1);
  const auto pick = [&](const std::string& from) { return from[rng() % from.size()]; };
  for (const RandomSetup& setup : setups) {
    SCOPED_TRACE(setup.name);
    for (int round = 0; round < 300; ++round) {
      Patterns patterns;
      // Every set holds at least one pattern, which the text builder below needs for its pattern
      // picks.
      const size_t count = 1 + rng() % setup.max_patterns;
      while (patterns.size() < count) {
        // Kinds 0 to 2 make a duplicate, a prefix or suffix, or a repeated run; kinds 3 to 7, five
        // in eight, make random patterns.
        const size_t kind = rng() % 8;
        if (kind == 0 && !patterns.empty()) {  // duplicate
          patterns.push_back(patterns[rng() % patterns.size()]);
        } else if (kind == 1 && !patterns.empty()) {  // prefix or suffix of another
          const std::string& p = patterns[rng() % patterns.size()];
          // cut is below the size, so the prefix is a proper and possibly empty one, and the
          // suffix is never empty.
          const size_t cut = p.empty() ? 0 : rng() % p.size();
          patterns.push_back(rng() % 2 ? p.substr(0, cut) : p.substr(cut));
        } else if (kind == 2) {  // self-overlapping run
          patterns.push_back(
              std::string(1 + rng() % setup.max_pattern_len, pick(setup.pattern_bytes)));
        } else {
          std::string p;
          const size_t len = rng() % (setup.max_pattern_len + 1);  // may be empty
          for (size_t k = 0; k < len; ++k) p.push_back(pick(setup.pattern_bytes));
          patterns.push_back(p);
        }
      }
      std::string text;
      // Every fourth round allows texts up to 1999 bytes; the others allow up to 199.
      const size_t len = rng() % (round % 4 == 0 ? 2000 : 200);
      while (text.size() < len) {
        if (rng() % 6 == 0) {
          // One step in six inserts a whole pattern, so matches occur even when the text bytes
          // rarely form one.
          text += patterns[rng() % patterns.size()];
        } else {
          text.push_back(pick(setup.text_bytes));
        }
      }
      expect_like_reference(patterns, text, rng);
      // Stops at the first failing round and prints its inputs so the case can be reproduced.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "patterns " << ::testing::PrintToString(patterns) << " text "
                      << ::testing::PrintToString(text);
        return;
      }
    }
  }
}

// A large set under the real memory budget: its deep states are sparse.
TEST(AhoCorasickDifferential, TenThousandPatterns) {
  auto rng = testing::make_rng(2);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _<|>";
  Patterns patterns;
  for (int k = 0; k < 10000; ++k) {
    std::string p;
    const size_t len = 1 + rng() % 50;
    // The first two bytes come from only eight letters, so many patterns share prefixes and the
    // trie branches deeply.
    for (size_t j = 0; j < len; ++j) p.push_back(letters[rng() % (j < 2 ? 8 : letters.size())]);
    patterns.push_back(p);
  }
  std::string text;
  while (text.size() < 4000) {
    if (rng() % 20 == 0) {
      const std::string& p = patterns[rng() % patterns.size()];
      // Dropping 0 to 2 trailing bytes leaves a prefix of the pattern that may not match in full.
      text += p.substr(0, p.size() - rng() % 3);  // often a near miss
    } else {
      text.push_back(letters[rng() % letters.size()]);
    }
  }
  const Reference ref(patterns);
  const auto ac = build(patterns);
  ASSERT_TRUE(ac);
  EXPECT_EQ(triples(non_overlapping(text,
                                    [&](std::string_view t, size_t from) {
                                      return ac->find_leftmost_longest(t, from);
                                    })),
            triples(non_overlapping(text, [&](std::string_view t, size_t from) {
              return ref.leftmost_longest(t, from);
            })));
  // Overlapping matches of the large set are compared after sorting, as elsewhere.
  EXPECT_EQ(sorted(all_overlapping(*ac, text)), sorted(ref.overlapping(text)));
}

}  // namespace
}  // namespace vornalith
