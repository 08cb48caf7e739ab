#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "input/jsonl.h"

namespace vornalith {
namespace {

struct Walk {
  std::vector<std::string> texts;
  std::optional<size_t> failed_line;  // 1-based
  std::string reason;
};

// Every text of the span, then the failure if the walk stopped at one.
Walk walk(std::string_view span, std::string_view field = "text") {
  Walk out;
  const auto* data = reinterpret_cast<const uint8_t*>(span.data());
  JsonlState state(data, span.size(), field);
  while (const auto text = next_jsonl_text(state)) out.texts.emplace_back(*text);
  EXPECT_FALSE(next_jsonl_text(state)) << "the end stays the end";
  if (state.failure()) {
    out.failed_line = jsonl_line_number({data, span.size()}, state.failure()->line);
    out.reason = state.failure()->reason;
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(NextJsonlText, BlankLinesAreSkipped) {
  const Walk w = walk("{\"text\": \"a\"}\n\n  \t\r\n\r\n{\"text\": \"b\"}\r\n\n");
  EXPECT_EQ(w.texts, (Texts{"a", "b"}));
  EXPECT_FALSE(w.failed_line);
}

TEST(NextJsonlText, ValuesAreDecoded) {
  const Walk w = walk(
      "{\"x\": {\"text\": 1}, \"text\": \"n\\nu\\u00e9q\\\"s\\ud83d\\ude00\"}\n"
      "{\"text\": \"\"}\n"
      "{\"text\": \"last line without a line feed\"}");
  EXPECT_EQ(w.texts, (Texts{"n\nu\xc3\xa9q\"s\xf0\x9f\x98\x80", "", "last line without a line feed"}));
  EXPECT_EQ(walk("{\"lang\": \"en\", \"text\": \"t\"}", "lang").texts, Texts{"en"});
}

TEST(NextJsonlText, ABadLineEndsTheSpanWithItsReason) {
  struct Case {
    std::string_view span;
    size_t line;
    std::string_view reason;  // empty: simdjson's own text
  };
  const Case cases[] = {
      {"{\"text\": \"a\"}\n{\"text\": 5}\n{\"text\": \"c\"}\n", 2,
       "field `text` is not a string"},
      {"{\"text\": \"a\"}\n\n{\"body\": \"b\"}\n", 3, "missing field `text`"},
      {"[\"text\"]\n", 1, "not an object"},
      {"\"text\"\n", 1, "not an object"},
      {"{\"text\": \"a\"}\n{\"text\": \n", 2, ""},
      {"{\"text\": \"\xff\"}\n", 1, ""},
      {"\r\n{\"text\": \"a\"}\nnot json\n", 3, ""},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.span);
    ASSERT_TRUE(w.failed_line) << c.span;
    EXPECT_EQ(*w.failed_line, c.line) << c.span;
    EXPECT_FALSE(w.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(w.reason, c.reason) << c.span;
    }
    EXPECT_LT(w.texts.size(), c.line) << "no text after the bad line";
  }
}

// A line is one object followed by nothing but blanks, and every value and name in it is checked,
// also those the lookup does not need. The object's own faults are named before the text after it.
TEST(NextJsonlText, ALineIsOneWholeObject) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    std::string line;
    std::optional<std::string_view> reason;  // nothing: the line gives "a"; empty: simdjson's text
  };
  const Case cases[] = {
      {"{\"text\": \"a\"} \t\r", std::nullopt},
      {"{\"text\": \"a\", \"n\": [-1.5e3, 123456789012345678901234567890, true, null, {}]}",
       std::nullopt},
      {"{\"text\": \"a\"}{\"text\": \"b\"}", "text after the JSON object"},
      {"{\"text\": \"a\"}}", "text after the JSON object"},
      {"{\"text\": \"a\"}, \"x\": 1}", "text after the JSON object"},
      {"{\"text\": \"a\"} junk", "text after the JSON object"},
      {" {\"s\": \"}\\\"\", \"text\": \"a\"} {\"x\": [1]", "text after the JSON object"},
      {"{\"other\": \"a\"} junk", "missing field `text`"},
      {"{\"text\": \"a\", \"x\": [1}] junk", ""},
      {"\xEF\xBB\xBF{\"text\": \"a\"}", "the line starts with a UTF-8 byte order mark"},
      {"{\"text\": \"a\", \"x\": tru}", ""},
      {"{\"x\": nul, \"text\": \"a\"}", ""},
      {"{\"text\": \"a\", \"x\": [1, 2.]}", ""},
      {"{\"text\": \"a\", \"x\": {\"y\": \"\\q\"}}", ""},
      {"{\"text\": \"a\", \"x\": {\"\\q\": 1}}", ""},
      {"{\"text\": \"a\", \"\\q\": 1}", ""},
      {"{\"text\": \"a\", \"\\u12zz\": [1]}", ""},
      {"{\"text\": \"a\", \"\\ud800\": 1}", ""},
      {"{\"text\": \"a\", \"x\": " + deep + "}", ""},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.line + "\n{\"text\": \"next\"}\n");
    if (!c.reason) {
      EXPECT_EQ(w.texts, (Texts{"a", "next"})) << c.line;
      EXPECT_FALSE(w.failed_line) << c.line << ": " << w.reason;
      continue;
    }
    EXPECT_EQ(w.texts, Texts{}) << c.line;
    EXPECT_EQ(w.failed_line, 1u) << c.line;
    EXPECT_FALSE(w.reason.empty()) << c.line;
    if (!c.reason->empty()) {
      EXPECT_EQ(w.reason, *c.reason) << c.line;
    }
  }
}

// Names are compared as a JSON reader reads them, escapes decoded; of a name given twice, the
// first counts.
TEST(NextJsonlText, MemberNamesAreComparedUnescaped) {
  struct Case {
    std::string_view line, field, text;
  };
  const Case cases[] = {
      {"{\"te\\u0078t\": \"x\"}", "text", "x"},
      {"{\"contenu\\u00e9\": \"y\"}", "contenu\xc3\xa9", "y"},  // as Python's json.dumps writes
      {"{\"a\\\\b\": \"no\", \"a\\\\\\\\b\": \"z\"}", "a\\\\b", "z"},
      {"{\"say \\\"hi\\\"\": \"q\"}", "say \"hi\"", "q"},
      {"{\"na\xc3\xafve names\": \"no\", \"na\xc3\xafve name\": \"l\"}", "na\xc3\xafve name", "l"},
      {"{\"past eight\\u0021\": \"e\"}", "past eight!", "e"},
      {"{\"texts\": \"no\", \"tex\": \"no\", \"text\": \"yes\"}", "text", "yes"},
      {"{\"text\": \"first\", \"text\": \"second\"}", "text", "first"},
      {"{\"te\\u0078t\": \"first\", \"text\": \"second\"}", "text", "first"},
  };
  for (const Case& c : cases) {
    const Walk w = walk(c.line, c.field);
    EXPECT_EQ(w.texts, Texts{std::string(c.text)}) << c.line;
    EXPECT_FALSE(w.failed_line) << c.line << ": " << w.reason;
  }
}

// Lines far from the end of their span are parsed in place, the last ones from a padded copy:
// both give the same texts, whatever the bytes after the line.
TEST(NextJsonlText, InPlaceAndPaddedLinesAgree) {
  std::string span;
  Texts want;
  for (int i = 0; i < 40; ++i) {
    const std::string text = std::string(size_t(i), 'x') + std::to_string(i);
    span += "{\"text\": \"" + text + "\"}\n";
    want.push_back(text);
  }
  for (size_t cut = 0; cut < 200; ++cut) {
    // Spans ending inside the last lines: the lines before the cut are whole.
    const std::string_view whole(span);
    const size_t end = whole.size() - cut;
    const size_t last_lf = whole.substr(0, end).rfind('\n');
    const std::string_view part = whole.substr(0, last_lf + 1);
    const Walk w = walk(part);
    ASSERT_FALSE(w.failed_line);
    ASSERT_EQ(w.texts, Texts(want.begin(), want.begin() + ptrdiff_t(w.texts.size())));
  }
}

}  // namespace
}  // namespace vornalith
