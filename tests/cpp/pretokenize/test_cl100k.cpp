// The cl100k-family scalar matchers (kinds 4, 2 and 1): hand-checked pieces, the regex oracle on
// the texts where the rules meet, and whole fills on every path for the long and the full-chunk
// cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::ExactText;
using testing::FillPath;
using testing::KindChecks;

const std::string kNbsp = "\u00a0", kIdsp = "\u3000", kNel = "\u0085", kLs = "\u2028";

TEST(Cl100kScalar, Pieces) {
  // Each entry is an input and its expected pieces, in order. The apostrophe cases cover both
  // rules: a listed contraction is its own piece ("don't" gives "'t", and "'ll've" gives two
  // pieces). Before other letters, an apostrophe is a one-character prefix ("'lx", "'x"). Before a
  // digit, it stands alone ("'5").
  KindChecks<Cl100k>::expect_piece_cases({
      {"I'm here", {"I", "'m", " here"}},
      {"it's 12345", {"it", "'s", " ", "123", "45"}},
      {"WE'LL X'Re", {"WE", "'LL", " X", "'Re"}},
      {"x'\u017f", {"x", "'\u017f"}},
      {"x'\u017ft", {"x", "'\u017f", "t"}},
      {"'lx", {"'lx"}},
      {"'x", {"'x"}},
      {"'5", {"'", "5"}},
      {"'", {"'"}},
      {"''s", {"''", "s"}},
      {"don't", {"don", "'t"}},
      {"'ll've", {"'ll", "'ve"}},
      {" 's", {" '", "s"}},
      {"!!hello", {"!!", "hello"}},
      {"!hello", {"!hello"}},
      {" !!\n\nx", {" !!\n\n", "x"}},
      {"!\n \n", {"!\n", " \n"}},
      {"! \n", {"!", " \n"}},
      {"a--b", {"a", "--", "b"}},
      {"\t\thello", {"\t", "\thello"}},
      {"\t!", {"\t", "!"}},
      {"x\ty", {"x", "\ty"}},
      {"x  \n  ", {"x", "  \n", "  "}},
      {"  \n  x", {"  \n", " ", " x"}},
      {"a  b", {"a", " ", " b"}},
      {"a  ", {"a", "  "}},
      {"\n\nhello", {"\n\n", "hello"}},
      {" \n hello", {" \n", " hello"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"x " + kLs + " y", {"x", " " + kLs, " y"}},
      {kNbsp + "!", {kNbsp, "!"}},
      {" " + kNbsp + "!", {" ", kNbsp, "!"}},
      {"x" + kIdsp + kIdsp + "y", {"x", kIdsp, kIdsp + "y"}},
      {kNel + "y", {kNel + "y"}},
      {"a\u20acb", {"a", "\u20acb"}},
      {"\u20ac\u20ac\u00e9", {"\u20ac\u20ac", "\u00e9"}},
      {"e\u0301t", {"e", "\u0301t"}},
      {" \u00b2", {" ", "\u00b2"}},
      {" 5", {" ", "5"}},
      {"123456789", {"123", "456", "789"}},
      {"\u0661\u0662\u0663\u0664", {"\u0661\u0662\u0663", "\u0664"}},
      {"\u00bd1", {"\u00bd1"}},
      {"ab12cd", {"ab", "12", "cd"}},
      {std::string("\0abc", 4), {std::string("\0abc", 4)}},
      {"\x1c x", {"\x1c", " x"}},
      {"", {}},
  });
}

TEST(Cl100kScalar, CutOffSequenceAtTheEndIsOneOtherCharacter) {
  // The dangling bytes act as one other character. They join a preceding punctuation run, space or
  // apostrophe prefix ("!\xc3" stays whole), but not a preceding letter run ("ab" splits off).
  KindChecks<Cl100k>::expect_piece_cases({
      {"ab\xe6\x96", {"ab", "\xe6\x96"}},
      {"!\xc3", {"!\xc3"}},
      {" \xf0\x9f\x98", {" \xf0\x9f\x98"}},
      {"'\xc5", {"'\xc5"}},
  });
}

TEST(Cl100kSingleDigitScalar, Pieces) {
  // Kind 2 makes each digit its own piece, ASCII or not, and a space before a digit stays alone.
  // All other pieces match kind 4, as the last case shows against its kind 4 twin above.
  KindChecks<Cl100kSingleDigit>::expect_piece_cases({
      {"2024", {"2", "0", "2", "4"}},
      {" 12", {" ", "1", "2"}},
      {"  12", {" ", " ", "1", "2"}},
      {"12 34", {"1", "2", " ", "3", "4"}},
      {"abc123def", {"abc", "1", "2", "3", "def"}},
      {"$12", {"$", "1", "2"}},
      {"1.5", {"1", ".", "5"}},
      {"3rd", {"3", "rd"}},
      {"1's", {"1", "'s"}},
      {"'1", {"'", "1"}},
      {"1\n\n2", {"1", "\n\n", "2"}},
      {"1  ", {"1", "  "}},
      {"\u0661\u0662\u0663", {"\u0661", "\u0662", "\u0663"}},
      {"x\u00b2\u00b3", {"x", "\u00b2", "\u00b3"}},
      {"1\u0662", {"1", "\u0662"}},
      {"\U0001D7CE\U0001D7CF", {"\U0001D7CE", "\U0001D7CF"}},
      {"a\u0661", {"a", "\u0661"}},
      {"it's 12345", {"it", "'s", " ", "1", "2", "3", "4", "5"}},
  });
}

TEST(Cl100kSingleNewlineScalar, Pieces) {
  // Kind 1 keeps a whitespace run that reaches the end of the text whole, even across a newline:
  // "x  \n  " gives "x" and one piece, where kind 4 splits after the LF. A run followed by more
  // text still gives its last space to the next piece, as in "a \n\n b".
  KindChecks<Cl100kSingleNewline>::expect_piece_cases({
      {"x  \n  ", {"x", "  \n  "}},
      {"  \n  ", {"  \n  "}},
      {"a \n\n", {"a", " \n\n"}},
      {"a \n\n b", {"a", " \n\n", " b"}},
      {" ", {" "}},
      {"\n ", {"\n "}},
      {"\r\n ", {"\r\n "}},
      {"x\r ", {"x", "\r "}},
      {"x\t\n\t", {"x", "\t\n\t"}},
      {"x   ", {"x", "   "}},
      {"x " + kNbsp, {"x", " " + kNbsp}},
      {"x\n" + kIdsp, {"x", "\n" + kIdsp}},
      {"x\n" + kNel, {"x", "\n" + kNel}},
      {"x\n" + kLs, {"x", "\n" + kLs}},
      {"!\n\n  ", {"!\n\n", "  "}},
      {"!\n \n ", {"!\n", " \n "}},
      {"! \n ", {"!", " \n "}},
      {"a \n b \n ", {"a", " \n", " b", " \n "}},
      {"a\n\n  b", {"a", "\n\n", " ", " b"}},
      {"'s \n ", {"'s", " \n "}},
      {"123\n \n ", {"123", "\n \n "}},
      {"x\n\x1f", {"x", "\n", "\x1f"}},
      {"a\n \u200b", {"a", "\n", " \u200b"}},
  });
}

// Texts where the rules meet: contractions in every case, prefixes before letters, digit runs of
// every length and digits of other scripts, punctuation with newline tails, whitespace runs before
// words, numbers, punctuation and at the end, CR/LF mixes and the non-ASCII spaces.
std::vector<std::string> rule_texts() {
  // Every text is first + middle + last, so each middle meets each context on both sides. The
  // empty first and last entries also place each middle at the start or the end of the text.
  const char* const firsts[] = {"",           "a",      "A",      " ",      "\t",     "\n",
                                "\r\n",       "!",      "$",      "1",      "'",      "\u00a0",
                                "\u3000",     "\u2028", "\u0085", "\u00e9", "\u0663", "\u0301",
                                "\U0001F600", "\x1f",   "\r"};
  const char* const middles[] = {
      "'s",           "'S",      "'t",       "'T",        "'d",         "'D",     "'m",
      "'M",           "'ll",     "'LL",      "'lL",       "'Ll",        "'re",    "'Re",
      "'rE",          "'RE",     "'ve",      "'VE",       "'\u017f",    "'x",     "'",
      "''",           "abc",     "1",        "12",        "123",        "1234",   "12345",
      "123456",       "1234567", "12345678", "123456789", "1234567890", "\u0663", "\u0663\u0664",
      "\u00b2\u00b3", "1\u0663", "!",        "!!",        "!\n",        "!!\n\n", "?\r\n",
      "!\r\r\n",      "! \n",    " !",       " ",         "  ",         "   ",    "\t",
      "\n",           "\n\n",    " \n ",     "\r\n",      "\n \n",      "\t\n\t", "\u00a0",
      " \u00a0",      "\u3000",  "\u2028",   "\u0085",    "\u0085\n",   "\u200b", "\u20ac",
      "\u0301",
  };
  const char* const lasts[] = {"",   "x", "X",  " x",  "  x", "1",      " 1",      "!",     " !",
                               "\n", " ", "  ", "\n ", "'s",  "\u00e9", "\u00a0x", "\u0663"};
  // 21 firsts × 64 middles × 17 lasts give 22,848 texts, and each is checked for all three kinds.
  std::vector<std::string> texts;
  for (const char* f : firsts) {
    for (const char* m : middles) {
      for (const char* l : lasts) texts.push_back(std::string(f) + m + l);
    }
  }
  return texts;
}

// The three kinds against the oracle.
void expect_oracle(const std::vector<std::string>& texts, const std::string& what) {
  // The oracle numbers 4, 2 and 1 pair with Cl100k, Cl100kSingleDigit and Cl100kSingleNewline, in
  // that order.
  KindChecks<Cl100k>::expect_oracle_agrees(4, what, texts);
  KindChecks<Cl100kSingleDigit>::expect_oracle_agrees(2, what, texts);
  KindChecks<Cl100kSingleNewline>::expect_oracle_agrees(1, what, texts);
}

TEST(Cl100kOracle, WhereTheRulesMeet) {
  ORACLE_OR_SKIP();
  expect_oracle(rule_texts(), "rule text");
}

TEST(Cl100kOracle, RandomText) {
  ORACLE_OR_SKIP();
  // Seed 41 fixes the 400 texts, with a target of 1 to 600 bytes each.
  auto rng = testing::make_rng(41);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(testing::random_unicode_text(rng, 1 + rng() % 600));
  expect_oracle(texts, "random text");
}

TEST(Cl100kOracle, CorpusSample) {
  ORACLE_OR_SKIP();
  std::vector<std::string> texts;
  for (const char* name :
       {"text/mixed_multilingual_sample.txt", "text/code_python311_stdlib.py.txt.xz",
        "text/csv_loghub_apache_2k_structured.csv"}) {
    VORNALITH_DATA_OR_SKIP(text, name);
    // Each corpus adds its first 200,000 bytes as one text and every line of its first 100,000
    // bytes as separate texts.
    texts.push_back(testing::utf8_prefix(text, 200000));
    for (std::string& line : testing::lines_of(testing::utf8_prefix(text, 100000))) {
      texts.push_back(std::move(line));
    }
  }
  expect_oracle(texts, "corpus text");
}

// ---------------------------------------------------------------------------------------------
// Whole fills: long pretokens and full chunks, on every path.

template <class K>
void expect_fill(const std::string& text, const std::vector<size_t>& counts,
                 const std::vector<uint64_t>& some_ends, const std::string& what) {
  // The text is first checked on every fill path. Then the production fill's per-call counts must
  // match exactly, while each value in some_ends only needs to appear among the record ends, so
  // long texts need not list every end.
  const ExactText t(text);
  KindChecks<K>::expect_paths_agree(what, text);
  const auto run = KindChecks<K>::run_production_fill(t);
  EXPECT_EQ(run.counts, counts) << what;
  const auto ends = testing::record_ends(run, t);
  for (uint64_t e : some_ends) {
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), e) != ends.end()) << what << ": no end " << e;
  }
}

TEST(Cl100kFill, LongPretokensAndFullChunks) {
  // A 70,000-byte letter run is one pretoken with a single end at 70000, so no window or chunk
  // limit may cut it.
  expect_fill<Cl100k>(std::string(70000, 'x'), {1}, {70000}, "70,000 letters");
  expect_fill<Cl100k>(std::string(70000, '!'), {1}, {70000}, "70,000 punctuation bytes");
  // The last of the 70,001 spaces joins the word as " word", ending at 70005. The other 70,000
  // spaces form one piece that ends at 70000.
  expect_fill<Cl100k>(std::string(70001, ' ') + "word", {2}, {70000, 70005}, "spaces, word");
  // 3,000 digits in threes make 1,000 pretokens: three full chunks of 256 and 232 more. The ends
  // 3, 2997 and 3000 bound the first, second-to-last and last groups.
  expect_fill<Cl100k>(std::string(3000, '7'), {256, 256, 256, 232}, {3, 2997, 3000},
                      "3,000 digits");
  expect_fill<Cl100k>("", {0}, {}, "empty text");
  // Single digits make 70,000 pretokens: 273 full chunks of 256 hold 69,888, and 112 remain.
  expect_fill<Cl100kSingleDigit>(
      std::string(70000, '7'),
      [] {
        std::vector<size_t> c(273, PRETOKEN_CHUNK);
        c.push_back(112);
        return c;
      }(),
      {1, 69999, 70000}, "70,000 digits");
  std::string runs;
  // 40,000 SP LF pairs and then one SP make 80,001 bytes. Kind 1 keeps the whole trailing run as
  // one piece, while kind 4 ends a piece at the last LF (80000) and leaves the final space alone
  // (80001).
  for (int i = 0; i < 40000; ++i) runs += " \n";
  expect_fill<Cl100kSingleNewline>(runs + " ", {1}, {80001}, "SP LF 40,000 times, SP");
  expect_fill<Cl100k>(runs + " ", {2}, {80000, 80001}, "SP LF 40,000 times, SP");
}

TEST(Cl100kFill, ExactChunks) {
  std::string words;
  for (int i = 0; i < 256; ++i) words += "ab ";
  words.pop_back();  // 256 pretokens: ab, then 255 times " ab"
  // The 767 bytes fill exactly one chunk, so a second call writes nothing, giving {256, 0}.
  expect_fill<Cl100k>(words, {256, 0}, {2, words.size()}, "256 pretokens");
  expect_fill<Cl100k>(words + "!", {256, 1}, {words.size() + 1}, "257 pretokens");
  std::string spaced;
  for (int i = 0; i < 300; ++i) spaced += "a ";
  std::string tail;
  for (int i = 0; i < 50; ++i) tail += " \n";
  // The 300 "a " pairs give 300 pretokens ending at 599 ("a" and then 299 times " a"). The
  // whitespace from 599 to 702 is one more pretoken for kind 1, so 301 = 256 + 45. For kind 4 it
  // is two, split at 700 after the last LF, so 302 = 256 + 46.
  expect_fill<Cl100kSingleNewline>(spaced + tail + "  ", {256, 45}, {702}, "a SP, SP LF, SP SP");
  expect_fill<Cl100k>(spaced + tail + "  ", {256, 46}, {700, 702}, "a SP, SP LF, SP SP");
}

}  // namespace
}  // namespace vornalith
