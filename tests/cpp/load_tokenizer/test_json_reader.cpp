/*
 * Tests the tokenizer JSON reader through hf::parse_tokenizer_json, which returns a variant
 * holding either the parsed document (index 0) or an error whose display() text names the problem
 * and a line and column. The cases cover syntax errors at exact positions, standard JSON with
 * unknown members that must be accepted, type and range errors in typed fields, the nesting limit,
 * very long numbers and strings, every truncation of a valid document, random mutations, and how
 * text is quoted inside messages. Most checks compare whole message strings, so a change to
 * wording or to column counting must be matched here.
 */
#include "load_tokenizer/json_reader.h"

#include <string>
#include <string_view>
#include <vector>

#include "load_tokenizer/hf.h"
#include "test_support.h"

namespace vornalith {
namespace {

// The display text of the reader error for a whole document, or "ok".
std::string parse_outcome(std::string_view text) {
  auto parsed = hf::parse_tokenizer_json(text);
  // Index 0 is the success alternative, so any document that parses maps to "ok" whatever its
  // content.
  if (parsed.index() == 0) return "ok";
  return std::get<1>(parsed).display();
}

// A smallest model record, with empty vocab and merges; with_model wraps it so the
// trailing-character cases fail only after a complete, valid document.
constexpr std::string_view kModel = R"({"vocab":{},"merges":[]})";

std::string with_model(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kModel) + std::string(after);
}

struct SyntaxCase {
  std::string text;
  std::string expected;
};

// Columns count the bytes read on the line: the empty text reports column 0, and three spaces
// report column 3.
TEST(JsonReaderTest, SyntaxErrorsCarryTheirPosition) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"model")", "EOF while parsing an object at line 1 column 8"},
      {R"({"model":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"model":{"vocab":{},"merges":[)", "EOF while parsing a list at line 1 column 31"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {R"({"x":1,})", "trailing comma at line 1 column 7"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 8"},
      {R"({"x" 1})", "expected `:` at line 1 column 5"},
      {R"({1:2})", "key must be a string at line 1 column 1"},
      {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 7"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 8"},
      {R"({"x":tru})", "invalid literal at line 1 column 8"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":@})", "expected value at line 1 column 5"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 7"},
      {R"({"x":"\u12g4"})", "invalid \\u escape at line 1 column 10"},
      {R"({"x":"\ud800"})", "lone surrogate in \\u escape at line 1 column 12"},
      {R"({"x":"\ud800\u0041"})", "lone surrogate in \\u escape at line 1 column 18"},
      {R"({"x":"\udc00"})", "lone surrogate in \\u escape at line 1 column 12"},
      {"{\"x\":\"a\tb\"}", "control character in string at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 6"},
      {R"({"x":1.})", "invalid number at line 1 column 7"},
      {R"({"x":1e+})", "invalid number at line 1 column 8"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {R"({"x":01})", "expected `,` or `}` at line 1 column 6"},
      {with_model(R"({"model":)", "} x"), "trailing characters at line 1 column 35"},
      {with_model(R"({"model":)", "}{}"), "trailing characters at line 1 column 34"},
      {"{\n  \"model\": 5\n}",
       "invalid type: integer `5`, expected struct Model at line 2 column 12"},
      {"{\"x\":\"\xff\"}", "invalid UTF-8 at line 1 column 6"},
      {"{\n\"x\":\"\xe2\x82\"}", "invalid UTF-8 at line 2 column 5"},
  };
  for (const SyntaxCase& c : cases) {
    // Streaming c.text names the failing input in the report, since every case shares this one
    // assertion.
    EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
  }
}

// Passes only if the reader skips members it has no field for, at any depth and of any JSON type,
// and still decodes the escaped key "model".
TEST(JsonReaderTest, AcceptsStandardJsonAroundTheRecords) {
  // Escapes in keys and values, unknown members of every kind, white space everywhere.
  const std::string text =
      " {\n\t\"mod\\u0065l\" : {\"vocab\": {\"\\u00e9\\n\\\"\\\\\\/\\b\\f\\r\\t\\ud83d\\ude00\": "
      "4294967295},\r\n \"merges\": []},\n \"x\": [1, -2.5e-3, 0, -0, 1E2, true, false, null, "
      "{\"a\": [[], {}]}, \"s\"], \"y\": 123456789012345678901234567890 } \n";
  auto parsed = hf::parse_tokenizer_json(text);
  // gtest builds the streamed message only when the assertion fails, so std::get<1> is reached
  // only on the error alternative.
  ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed).display();
  const auto& vocab = std::get<0>(parsed).model.vocab;
  ASSERT_EQ(vocab.size(), 1u);
  EXPECT_EQ(vocab.begin()->first, "\xc3\xa9\n\"\\/\b\f\r\t\xf0\x9f\x98\x80");
  // 4294967295 is the largest u32, so the top of the id range is accepted.
  EXPECT_EQ(vocab.begin()->second, 4294967295u);
}

TEST(JsonReaderTest, InvalidTypeDescribesTheValueFound) {
  // Numbers are described by kind: integers as written, floating-point values always with a
  // fraction, so 1e2 shows as 100.0, and 18446744073709551616, which is 2^64 and beyond 64-bit
  // integers, also becomes floating point.
  const std::vector<SyntaxCase> cases = {
      {R"("a\"b")",
       R"(invalid type: string "a\"b", expected struct TokenizerJson at line 1 column 6)"},
      {"7", "invalid type: integer `7`, expected struct TokenizerJson at line 1 column 1"},
      {"-7", "invalid type: integer `-7`, expected struct TokenizerJson at line 1 column 2"},
      {"1.5",
       "invalid type: floating point `1.5`, expected struct TokenizerJson at line 1 column 3"},
      {"5.0",
       "invalid type: floating point `5.0`, expected struct TokenizerJson at line 1 column 3"},
      {"1e2",
       "invalid type: floating point `100.0`, expected struct TokenizerJson at line 1 column 3"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected struct TokenizerJson at "
       "line 1 column 20"},
      {"true", "invalid type: boolean `true`, expected struct TokenizerJson at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct TokenizerJson at line 1 column 5"},
      {"null", "invalid type: null, expected struct TokenizerJson at line 1 column 4"},
      {R"({"model":[]})",
       "invalid length 1, expected struct Model with 5 elements at line 1 column 11"},
  };
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
  }
}

TEST(JsonReaderTest, U32Bounds) {
  // Puts the given text as the id of vocab entry "a" after a 23-byte prefix, so each error column
  // is where the value ends; "-1" spans columns 24 to 25 and is reported at 25.
  auto vocab_id = [](std::string_view id) {
    return parse_outcome(R"({"model":{"vocab":{"a":)" + std::string(id) + R"(},"merges":[]}})");
  };
  EXPECT_EQ(vocab_id("0"), "ok");
  EXPECT_EQ(vocab_id("4294967295"), "ok");
  // "-0" is read as the integer zero and so fits u32.
  EXPECT_EQ(vocab_id("-0"), "ok");
  EXPECT_EQ(vocab_id("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 33");
  EXPECT_EQ(vocab_id("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 25");
  EXPECT_EQ(vocab_id("1.5"),
            "invalid type: floating point `1.5`, expected u32 at line 1 column 26");
  EXPECT_EQ(vocab_id("5.0"),
            "invalid type: floating point `5.0`, expected u32 at line 1 column 26");
  EXPECT_EQ(vocab_id("\"5\""), R"(invalid type: string "5", expected u32 at line 1 column 26)");
  EXPECT_EQ(vocab_id("null"), "invalid type: null, expected u32 at line 1 column 27");
  // Beyond the 64-bit range an integer is taken as a floating-point value.
  EXPECT_EQ(vocab_id("99999999999999999999999"),
            "invalid type: floating point `1e+23`, expected u32 at line 1 column 46");
}

TEST(JsonReaderTest, NestingIsLimited) {
  // The depth brackets sit inside the document's own object, so the total nesting is depth + 1.
  auto nested = [](size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The document's own object is one level.
  EXPECT_EQ(parse_outcome(nested(JsonReader::kMaxDepth - 1)),
            "missing field `model` at line 1 column 260");
  // 128 brackets give 129 levels; the error lands on the 128th '[', at column 5 + 128 = 133,
  // whereas 127 brackets parse fully and end at column 5 + 127 + 127 + 1 = 260.
  EXPECT_EQ(parse_outcome(nested(JsonReader::kMaxDepth)),
            "nesting deeper than 128 levels at line 1 column 133");
  // Far deeper input, through records and through skipped values alike.
  EXPECT_EQ(parse_outcome(nested(1'000'000)).substr(0, 30), "nesting deeper than 128 levels");
  std::string pretokenizers = R"({"model":{"vocab":{},"merges":[]},"pre_tokenizer":)";
  // Each round opens an object and a list and nothing is closed, so the expected message can come
  // only from meeting the limit before the end of input.
  for (int i = 0; i < 100'000; ++i) pretokenizers += R"({"type":"Sequence","pretokenizers":[)";
  EXPECT_EQ(parse_outcome(pretokenizers).substr(0, 30), "nesting deeper than 128 levels");
  std::string normalizers = R"({"model":{"vocab":{},"merges":[]},"normalizer":)";
  // Same for normalizers written in list form; the limit must hold on this path as well.
  for (int i = 0; i < 100'000; ++i) normalizers += R"(["Sequence",[)";
  EXPECT_EQ(parse_outcome(normalizers).substr(0, 30), "nesting deeper than 128 levels");
}

TEST(JsonReaderTest, HostileNumbersAndStrings) {
  // 100000 nines overflow even a double, so the error falls on the last digit, at column 5 +
  // 100000.
  const std::string digits(100'000, '9');
  EXPECT_EQ(parse_outcome(R"({"x":)" + digits + "}"),
            "number out of range at line 1 column 100005");
  // A long run of zeros before the last digit is still a valid number, so parsing goes on to the
  // missing model field.
  EXPECT_EQ(parse_outcome(R"({"x":0.)" + std::string(100'000, '0') + "1}").substr(0, 21),
            "missing field `model`");
  EXPECT_EQ(parse_outcome(R"({"x":")" + std::string(1'000'000, 'a') + "\"}").substr(0, 21),
            "missing field `model`");
  // The unterminated string is reported where the input ends, at column 6 + 1000000.
  EXPECT_EQ(parse_outcome(R"({"x":")" + std::string(1'000'000, 'a')),
            "EOF while parsing a string at line 1 column 1000006");
}

TEST(JsonReaderTest, EveryTruncationIsAnErrorNotACrash) {
  const std::string text = R"({"model": {"type": "BPE", "vocab": {"a": 0, "\u00e9": 1},
    "merges": ["a b", ["c", "d"]], "byte_fallback": false, "ignore_merges": true},
    "added_tokens": [{"id": 5, "content": "<x>", "special": true}, [6, "y"]],
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split",
      "pattern": {"Regex": "\\s+"}, "behavior": "Isolated", "invert": false}]},
    "normalizer": ["Sequence", [{"type": "NFC"}]], "extra": [1.5e3, null, true]})";
  ASSERT_EQ(parse_outcome(text), "ok");
  // Every proper prefix, from the empty text up to one byte short, must be refused.
  for (size_t n = 0; n < text.size(); ++n) {
    const std::string outcome = parse_outcome(std::string_view(text).substr(0, n));
    EXPECT_NE(outcome, "ok") << n;
    // Even failures that come from the record layer, not the syntax, carry a position.
    EXPECT_NE(outcome.find(" at line "), std::string::npos) << outcome;
  }
}

TEST(JsonReaderTest, RandomMutationsNeverCrash) {
  const std::string text = R"({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]},
    "added_tokens": [{"id": 9, "content": "<s>"}], "pre_tokenizer": {"type": "ByteLevel"},
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}]}})";
  ASSERT_EQ(parse_outcome(text), "ok");
  // A fixed seed makes each run see the same mutations, so any failure can be repeated.
  std::mt19937_64 rng = testing::make_rng(0x6a736f6e);
  // JSON punctuation, digits and letters of the literals keep mutations near valid JSON, while é
  // and the bytes 0xff and 0x80 bring in multi-byte and invalid UTF-8.
  const std::string_view alphabet = "{}[]\",:\\ 0123456789.-+eEtrufalsn\xc3\xa9\xff\x80u";
  size_t accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string mutated = text;
    // One to four edits per round.
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size so an insert can append; replace and erase check that at lies
      // inside.
      const size_t at = rng() % (mutated.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          mutated.insert(mutated.begin() + at, c);
          break;
        case 1:
          if (at < mutated.size()) mutated[at] = c;
          break;
        default:
          // Removes one to eight bytes; std::string::erase stops at the end if fewer remain.
          if (at < mutated.size()) mutated.erase(at, 1 + rng() % 8);
      }
    }
    auto parsed = hf::parse_tokenizer_json(mutated);
    if (parsed.index() == 0) {
      ++accepted;
      // Whatever parses also loads or is refused with a report, never a crash.
      (void)load_hf_bpe(std::get<0>(parsed));
    } else {
      // A refusal must always explain itself.
      EXPECT_FALSE(std::get<1>(parsed).message.empty());
    }
  }
  // Confirms some mutants still parse, so the load_hf_bpe call above is in fact exercised.
  EXPECT_GT(accepted, 0u);
}

TEST(JsonReaderTest, QuotedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab", R"("ab")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                        // C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // letters as themselves
      {"e\xcc\x81", R"("e\u{301}")"},                     // combining acute accent (Mn)
      {"\xc2\xa0|\xe3\x80\x80", R"("\u{a0}|\u{3000}")"},  // white space other than ' '
      {"\xe2\x80\x8b", R"("\u{200b}")"},                  // zero width space (Cf)
      {"\xee\x80\x80", R"("\u{e000}")"},                  // private use
      {"\xf0\x9f\x87\xb8\xe4\xb8\x80", "\"\xf0\x9f\x87\xb8\xe4\xb8\x80\""},  // symbol, CJK
      {"\xe0\xa4\x95\xe0\xa4\xbe", "\"\xe0\xa4\x95\xe0\xa4\xbe\""},  // spacing mark (Mc) shown
      {"a\xff", R"("a\xff")"},
      {"\xe2\x84", R"("\xe2\x84")"},  // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_text(text), expected);
}

}  // namespace
}  // namespace vornalith
