// The o200k-family scalar matchers (kinds 6 and 7): hand-checked pieces of the rules, the regex
// oracle on the texts where the rules meet (alone, and placed at every offset around a block
// edge) and on a sample of the corpora.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using testing::KindChecks;

constexpr int kO200kKind = 6;
constexpr int kO200kSingleDigitKind = 7;

// The pieces of a text, written as one string with '|' between them.
std::vector<std::string> split_pieces(const std::string& joined) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t bar; (bar = joined.find('|', at)) != std::string::npos; at = bar + 1) {
    out.push_back(joined.substr(at, bar - at));
  }
  out.push_back(joined.substr(at));
  return out;
}

struct Case {
  std::string text;
  std::string o200k;         // the pieces of kind 6, '|' between them
  std::string single_digit;  // those of kind 7 where they differ, else empty
};

// Texts of the rules, with their pieces: case splits, ambiguous letters and marks, contractions,
// prefixes, punctuation tails, white space, numbers.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Case splits and letters without case.
      {"PDFReader", "PDFReader", ""},
      {"\u00c9COLEcole", "\u00c9COLEcole", ""},
      {"camelCase", "camel|Case", ""},
      {"HELLO world", "HELLO| world", ""},
      {"helloWORLD", "hello|WORLD", ""},
      {"Ab\u01c5c", "Ab|\u01c5c", ""},
      {"\u01c5ungla", "\u01c5ungla", ""},
      {"A\u4e2dB's", "A\u4e2d|B's", "A\u4e2d|B|'s"},
      {"a\u4e2dB", "a\u4e2d|B", ""},
      {"\u4e2dA", "\u4e2d|A", ""},
      {"\u4e2dABc", "\u4e2dABc", ""},
      {"\u4e2d\u6587abc", "\u4e2d\u6587abc", ""},
      {"\u02b0A", "\u02b0|A", ""},
      {"D\u02b0ello", "D\u02b0ello", ""},
      {"AB\u02b0c", "AB\u02b0c", ""},
      {"Ab\u4e2dC", "Ab\u4e2d|C", ""},
      // Marks: letters without case in a word, punctuation elsewhere.
      {"\u0301abc", "\u0301abc", ""},
      {"\u0301ABC d", "\u0301|ABC| d", ""},
      {"e\u0301t\u0301\u00e9", "e\u0301t\u0301\u00e9", ""},
      {"a\u0301B", "a\u0301|B", ""},
      {"!\u0301a", "!\u0301a", ""},
      {"!!\u0301a", "!!\u0301|a", ""},
      {"!\u0301?", "!\u0301|?", ""},
      {"1\u0301", "1|\u0301", ""},
      {"ab's\u0301", "ab's|\u0301", "ab|'s\u0301"},
      {"\u0915\u093f\u0924\u093e\u092c \u0e01\u0e34\u0e19",
       "\u0915\u093f\u0924\u093e\u092c| "
       "\u0e01\u0e34\u0e19",
       ""},
      // Contraction suffixes in any case (kind 6); an apostrophe begins a pretoken (kind 7).
      {"it's", "it's", "it|'s"},
      {"IT'S", "IT'S", "IT|'S"},
      {"USA's", "USA's", "USA|'s"},
      {"we'LL", "we'LL", "we|'LL"},
      {"x'lL", "x'lL", "x|'l|L"},
      {"we'lL", "we'lL", "we|'l|L"},
      {"x'VE", "x'VE", "x|'VE"},
      {"they'RE", "they'RE", "they|'RE"},
      {"I'M", "I'M", "I|'M"},
      {"it'\u017f", "it'\u017f", "it|'\u017f"},
      {"a'\u017fx", "a'\u017f|x", "a|'\u017fx"},
      {"rock'n'roll", "rock|'n|'roll", ""},
      {"x'lo", "x|'lo", ""},
      {"we'l", "we|'l", ""},
      {"x's'", "x's|'", "x|'s|'"},
      {"it's's", "it's|'s", "it|'s|'s"},
      {"x'Sy", "x'S|y", "x|'Sy"},
      {"x'sY", "x's|Y", "x|'s|Y"},
      {"it'sa", "it's|a", "it|'sa"},
      {"it'", "it|'", ""},
      {"it'x", "it|'x", ""},
      {"it\u2019s", "it|\u2019s", ""},
      {"'re", "'re", ""},
      {"''s", "''|s", ""},
      {"it''s", "it|''|s", ""},
      {"x' y", "x|'| y", ""},
      {"x'1", "x|'|1", ""},
      {"90's", "90|'s", "9|0|'s"},
      {" don't!", " don't|!", " don|'t|!"},
      {"O'Neil l'\u00e9t\u00e9", "O|'Neil| l|'\u00e9t\u00e9", ""},
      // Prefixes: one character that is no letter, number, CR or LF.
      {" 's", " '|s", ""},
      {"!'s", "!'|s", ""},
      {"\u00a0's", "\u00a0|'s", ""},
      {"\t's", "\t|'s", ""},
      {"'\u0301a", "'\u0301a", ""},
      {"\u00a0abc", "\u00a0abc", ""},
      {"\u00a0!", "\u00a0|!", ""},
      {"\t!", "\t|!", ""},
      {"\u3000\u3000x", "\u3000|\u3000x", ""},
      {"\u20acabc", "\u20acabc", ""},
      {"\u20ac ", "\u20ac| ", ""},
      {"\u00abHello", "\u00abHello", ""},
      {"a\u200db", "a|\u200db", ""},
      {"ab\u200d\u200dcd", "ab|\u200d\u200d|cd", ""},
      {"\ufeffabc", "\ufeffabc", ""},
      {"\nHello", "\n|Hello", ""},
      {"  Hello", " | Hello", ""},
      {"\U0001f600abc \U0001f600\U0001f601", "\U0001f600abc| \U0001f600\U0001f601", ""},
      // Punctuation and its tail of CR, LF and slash bytes.
      {"!//\n\nabc", "!//\n\n|abc", ""},
      {"?\n\nabc", "?\n\n|abc", ""},
      {"? \nx", "?| \n|x", ""},
      {"a/b", "a|/b", ""},
      {"a//b", "a|//|b", ""},
      {"a/b\n/", "a|/b|\n|/", ""},
      {"!!\n/\nx", "!!\n/\n|x", ""},
      {"a//b\n\n/c", "a|//|b|\n\n|/c", ""},
      {" !?/\n", " !?/\n", ""},
      {"'\n", "'\n", ""},
      {"'/x", "'/|x", ""},
      {"?\r\n/", "?\r\n/", ""},
      {"http://x.org/a", "http|://|x|.org|/a", ""},
      // White space.
      {"a\r\nb", "a|\r\n|b", ""},
      {"a \r\n b", "a| \r\n| b", ""},
      {"\n  abc", "\n| | abc", ""},
      {"x  \n  ", "x|  \n|  ", ""},
      {"  \n\n  x", "  \n\n| | x", ""},
      {"abc  ", "abc|  ", ""},
      {"x \u2028 y", "x| \u2028| y", ""},
      {"x\u0085\n y", "x|\u0085\n| y", ""},
      {"a\u00a0\u00a0b", "a|\u00a0|\u00a0b", ""},
      // Numbers: runs of up to three (kind 6), one at a time (kind 7).
      {"12345", "123|45", "1|2|3|4|5"},
      {"1234567", "123|456|7", "1|2|3|4|5|6|7"},
      {"abc123def", "abc|123|def", "abc|1|2|3|def"},
      {"x\u00b2\u00b3\u2074\u2075", "x|\u00b2\u00b3\u2074|\u2075", "x|\u00b2|\u00b3|\u2074|\u2075"},
      {"\u0661\u06622", "\u0661\u06622", "\u0661|\u0662|2"},
      {"1\u216b\u00bd\u0663", "1\u216b\u00bd|\u0663", "1|\u216b|\u00bd|\u0663"},
      {"$100", "$|100", "$|1|0|0"},
      {" 1 \u00bd", " |1| |\u00bd", ""},
      {"1,000.50", "1|,|000|.|50", "1|,|0|0|0|.|5|0"},
  };
  return all;
}

TEST(O200kScalar, Pieces) {
  for (const Case& c : cases()) {
    EXPECT_EQ(KindChecks<O200k>::scalar_pieces(c.text), split_pieces(c.o200k)) << c.text;
    const std::string& k7 = c.single_digit.empty() ? c.o200k : c.single_digit;
    EXPECT_EQ(KindChecks<O200kSingleDigit>::scalar_pieces(c.text), split_pieces(k7)) << c.text;
  }
}

TEST(O200kScalar, EndOfTextAndCutSequences) {
  // A space, a prefix character or an apostrophe as the last byte; a sequence cut by the end is
  // one character of class other.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"a ", "a| "},
      {"!", "!"},
      {"a'", "a|'"},
      {"\u00a0", "\u00a0"},
      {"ab\xe6\x96", "ab|\xe6\x96"},
      {"!\xc3", "!\xc3"},
      {"x\xf0\x9f\x98", "x|\xf0\x9f\x98"},
  };
  for (const auto& [text, pieces] : texts) {
    EXPECT_EQ(KindChecks<O200k>::scalar_pieces(text), split_pieces(pieces)) << text;
    EXPECT_EQ(KindChecks<O200kSingleDigit>::scalar_pieces(text), split_pieces(pieces)) << text;
  }
}

// The texts of the cases and a few more, alone and placed at offsets 56 to 72 of a longer text
// (so that every feature meets a block edge, for the builders too) after characters of several
// classes.
std::vector<std::string> oracle_texts() {
  std::vector<std::string> texts;
  for (const Case& c : cases()) texts.push_back(c.text);
  const char* const more[] = {"HTTPServer",
                              "getHTTPResponse's",
                              "\u00c9COLE",
                              "\u01c5\u01c6x",
                              "!!/\n",
                              "://",
                              "?\r\n/",
                              "'S 'LL 'll 're 'Re",
                              "7 77 777 7777",
                              "1234567890",
                              "\u0663\u0664\u0665\u0666",
                              "\U0001d7ce\U0001d7cf12",
                              "\u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u0661\u0662",
                              "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
                              "\u4f60\u597dABC\u4e16\u754c",
                              "\U0001f44d\U0001f3fd\u200d\U0001f525!",
                              "\u00a0\u2000\u3000x",
                              "x\u0085\u1680 \u2001\u2028\u2029\u202f\u205f\u3000y"};
  for (const char* m : more) texts.push_back(m);
  const std::string filler = "The quick brown fox jumps over the lazy dog; ";
  const std::vector<std::string> placed = testing::block_edge_texts({
      .first_at = 56,
      .last_at = 72,
      .prefixes = {"a", "A", " ", "!", "\n", "7", "\u00e9", "\u3000", "'"},
      .runs = texts,
      .max_repeat = 1,
      .followers = {" "},
      .tails = {filler + filler},
      .filler = filler,
  });
  texts.insert(texts.end(), placed.begin(), placed.end());
  return texts;
}

// Both kinds against the oracle.
void expect_oracle(const std::vector<std::string>& texts, const std::string& what) {
  KindChecks<O200k>::expect_oracle_agrees(kO200kKind, what, texts);
  KindChecks<O200kSingleDigit>::expect_oracle_agrees(kO200kSingleDigitKind, what, texts);
}

TEST(O200kScalar, EdgeTextsMatchTheRegexOracle) {
  ORACLE_OR_SKIP();
  expect_oracle(oracle_texts(), "edge text");
}

TEST(O200kScalar, RandomTextMatchesTheRegexOracle) {
  ORACLE_OR_SKIP();
  auto rng = testing::make_rng(61);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(testing::random_unicode_text(rng, 1 + rng() % 400));
  expect_oracle(texts, "random text");
}

// A sample of the corpora, line by line and whole; tools/check_pretokens.py covers all of them.
TEST(O200kScalar, CorpusSampleMatchesTheRegexOracle) {
  ORACLE_OR_SKIP();
  std::vector<std::string> texts;
  for (const char* name : {"text/mixed_multilingual_sample.txt", "text/ja_gsd_sentences_ud.txt",
                           "text/emoji_heavy_tweets_en_tweeteval.txt"}) {
    VORNALITH_DATA_OR_SKIP(text, name);
    texts.push_back(text);
    for (std::string& line : testing::lines_of(text)) texts.push_back(std::move(line));
  }
  expect_oracle(texts, "document");
}

}  // namespace
}  // namespace vornalith
