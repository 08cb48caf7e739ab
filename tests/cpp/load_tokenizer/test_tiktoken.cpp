/*
 * Tests loading of tiktoken rank files, where each line holds a base64 token, one space and its
 * rank. The helpers build such files from raw bytes: base64 encodes, one_byte_lines gives each
 * byte of an order a line with consecutive ranks, and load_text writes the text to a temporary
 * directory, loads it and keeps whichever outcome came back, a tokenizer, an error report or an
 * internal failure's text. The tests cover line forms and base64 rules, byte remapping, merges
 * derived from ranks, repeated tokens, UTF-8 checks, read errors, the default path under HOME, and
 * published files whose every token must merge back to its own id.
 */
#include "load_tokenizer/tiktoken.h"
#include "util/file.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bpe/tiktoken.h"
#include "test_support.h"

namespace vornalith {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Standard base64 with '=' padding, so test lines can be built from raw bytes. Each group of up to
// three bytes becomes four symbols: n bytes give n + 1 symbols and the rest are '='. For the
// single byte 0x41, bits is 0x410000, and the symbols at shifts 18 and 12 are both 16, giving
// "QQ==" as the byte-remapping test expects.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t bits = 0;
    // Byte k of the group goes to bits 23-16, 15-8 or 7-0, so the 24 bits read as four 6-bit
    // symbols from the top.
    for (size_t k = 0; k < n; ++k) bits |= uint32_t(uint8_t(bytes[i + k])) << (16 - 8 * k);
    // n bytes fill 8n bits, which need n + 1 symbols; the unused low bits of the last symbol stay
    // zero, the form the loader requires.
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Bytes 0 to 255 in order, so one_byte_lines gives each byte the rank equal to its value and the
// loader needs no byte remapping.
std::vector<uint8_t> all_bytes() {
  std::vector<uint8_t> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = uint8_t(b);
  return bytes;
}

// One line per one-byte token, ranks counting from 0 in the given order.
std::string one_byte_lines(const std::vector<uint8_t>& order, const std::string& eol = "\n") {
  std::string text;
  for (size_t i = 0; i < order.size(); ++i) {
    // Ranks follow positions in the vector, not byte values.
    text += base64(std::string(1, char(order[i]))) + " " + std::to_string(i) + eol;
  }
  return text;
}

// Loads `contents` as a rank file. Internal failures come back as their text.
struct LoadOutcome {
  // Set when load_tiktoken returns a value.
  std::optional<Tokenizer> tokenizer;
  // Set when load_tiktoken returns an error report.
  std::optional<ErrorReport> report;
  // Set when load_tiktoken throws InternalFailure; load_text sets exactly one of the three fields,
  // and any other exception escapes to the test.
  std::optional<std::string> internal_failure;
};

LoadOutcome load_text(const std::string& contents) {
  // The directory and its file live until load_text returns, so the file exists for the whole
  // load.
  TempDir dir;
  LoadOutcome out;
  try {
    Result<Tokenizer> r = load_tiktoken(dir.write("model.tiktoken", contents));
    if (r) {
      out.tokenizer = std::move(r).value();
    } else {
      out.report = std::move(r).error();
    }
  } catch (const InternalFailure& e) {
    out.internal_failure = e.what();
  }
  return out;
}

// Text for assertion messages; it relies on load_text having set one field and dereferences
// internal_failure when the other two are empty.
std::string describe(const LoadOutcome& o) {
  if (o.tokenizer) return "loaded: " + tokenizer_debug(*o.tokenizer);
  if (o.report) return "error report: " + o.report->render();
  return "internal failure: " + *o.internal_failure;
}

// The added token that the loader appends with the id after the last rank.
const std::string kEndOfText = "<|endoftext|>";

TEST(TiktokenLoader, LineForms) {
  const std::string lf = one_byte_lines(all_bytes());
  const std::string crlf = one_byte_lines(all_bytes(), "\r\n");
  std::string empty_line_inside = lf;
  // Finds the line of rank 9, skips to its line feed and inserts a second line feed after it, so
  // an empty line is read where rank 10 belongs and the error names rank 10.
  empty_line_inside.insert(lf.find("\n", lf.find(" 9\n") + 1) + 1, "\n");

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> last_token;  // the token of rank 256 when the file loads
    std::string failure;                    // else a part of the internal failure's text
  };
  // Each case either loads, with 256 one-byte tokens followed by one more token, or fails with an
  // internal failure whose text contains failure. The rank is checked before the token is decoded,
  // and in a file with two bad lines only the first is reported. A trailing empty line counts as a
  // line of its own and fails, while a final lone carriage return does not.
  const Case cases[] = {
      {"line feeds", lf + "SGk= 256\n", "Hi", ""},
      {"carriage return and line feed", crlf + "SGk= 256\r\n", "Hi", ""},
      {"no final line feed", lf + "SGk= 256", "Hi", ""},
      {"no final line feed after CRLF lines", crlf + "SGk= 256", "Hi", ""},
      {"lone carriage return ends the file", lf + "SGk= 256\r", "Hi", ""},
      {"extra spaces around the rank", lf + "SGk=   256  \n", "Hi", ""},
      {"plus sign", lf + "SGk= +256\n", "Hi", ""},
      {"leading zeros", lf + "SGk= 000256\n", "Hi", ""},
      {"Unicode white space around the rank", lf + "SGk= \u3000\u00a0256\u2029\t\n", "Hi", ""},
      {"empty token text", lf + " 256\n", "", ""},
      {"empty line inside", empty_line_inside, std::nullopt, "rank 10: no space after the token"},
      {"two line feeds at the end", lf + "SGk= 256\n\n", std::nullopt, "rank 257: no space"},
      {"tab in place of the space", lf + "SGk=\t256\n", std::nullopt, "rank 256: no space"},
      {"one byte without padding", lf + "QQ 256\n", std::nullopt, "invalid length 2"},
      {"two bytes without padding", lf + "SGk 256\n", std::nullopt, "invalid length 3"},
      {"unused bits set, one byte", lf + "QR== 256\n", std::nullopt,
       "non-zero unused bits in symbol 0x52 at offset 1"},
      {"unused bits set, two bytes", lf + "SGl= 256\n", std::nullopt,
       "non-zero unused bits in symbol 0x6c at offset 2"},
      {"padding inside", lf + "S=k= 256\n", std::nullopt, "misplaced padding symbol 0x3d"},
      {"three padding symbols", lf + "Q=== 256\n", std::nullopt, "misplaced padding symbol"},
      {"padding before the last group", lf + "QQ==SGk= 256\n", std::nullopt,
       "misplaced padding symbol 0x3d at offset 2"},
      {"symbol after padding", lf + "QQ=A 256\n", std::nullopt, "misplaced padding symbol"},
      {"padding after a symbol after padding", lf + "Q=A= 256\n", std::nullopt,
       "misplaced padding symbol"},
      {"URL-safe alphabet", lf + "-_8= 256\n", std::nullopt, "invalid symbol 0x2d at offset 0"},
      {"space inside the token", lf + "SG k= 256\n", std::nullopt, "invalid digit found in string"},
      {"rank gap", lf + "SGk= 257\n", std::nullopt,
       "assertion `left == right` failed\n  left: 257\n right: 256"},
      {"second line has rank 2", "QQ== 0\nQg== 2\n", std::nullopt,
       "assertion `left == right` failed\n  left: 2\n right: 1"},
      {"largest rank", lf + "SGk= 4294967295\n", std::nullopt, "left: 4294967295\n right: 256"},
      {"rank too large", lf + "SGk= 4294967296\n", std::nullopt, "number too large"},
      {"empty rank", lf + "SGk=  \n", std::nullopt, "cannot parse integer from empty string"},
      {"plus sign alone", lf + "SGk= +\n", std::nullopt, "invalid digit found in string"},
      {"two plus signs", lf + "SGk= ++256\n", std::nullopt, "invalid digit found in string"},
      {"minus sign", lf + "SGk= -256\n", std::nullopt, "invalid digit found in string"},
      {"the first bad line decides", lf + "SGk 256\nSGk= 999\n", std::nullopt, "rank 256"},
      {"rank checked before the token", lf + "%%%% 257\n", std::nullopt, "left: 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadOutcome o = load_text(c.text);
    if (c.last_token) {
      ASSERT_TRUE(o.tokenizer) << describe(o);
      const Vocabulary& vocab = *o.tokenizer->vocab;
      // 256 one-byte tokens, rank 256 and the end-of-text token at id 257.
      ASSERT_EQ(vocab.size(), 258u);
      EXPECT_EQ(vocab.at(256), *c.last_token);
      // The extra line must not disturb the one-byte tokens, which keep ids equal to their byte
      // values.
      for (int b = 0; b < 256; ++b) EXPECT_EQ(vocab.at(b), std::string(1, char(b)));
    } else {
      // Every malformed line here surfaces as an internal failure, never as an error report, and
      // its text is matched by substring.
      ASSERT_TRUE(o.internal_failure) << describe(o);
      EXPECT_NE(o.internal_failure->find(c.failure), std::string::npos) << *o.internal_failure;
    }
  }
}

TEST(TiktokenLoader, ByteRemapping) {
  {
    SCOPED_TRACE("one-byte tokens in byte order");
    const LoadOutcome o = load_text(one_byte_lines(all_bytes()));
    ASSERT_TRUE(o.tokenizer) << describe(o);
    // With byte b at rank b for every byte, the loader leaves byte_remapping null.
    EXPECT_EQ(o.tokenizer->byte_remapping, nullptr);
  }
  {
    SCOPED_TRACE("QQ== at rank 0");
    // Byte 0x41 moves to rank 0, so bytes 0x00 to 0x40 shift up one rank and bytes from 0x42 keep
    // their own.
    std::vector<uint8_t> order = {0x41};
    for (int b = 0; b < 256; ++b) {
      if (b != 0x41) order.push_back(uint8_t(b));
    }
    const std::string text = one_byte_lines(order);
    // Confirms that base64 gives the expected first line before the load is judged.
    ASSERT_EQ(text.substr(0, 7), "QQ== 0\n");
    const LoadOutcome o = load_text(text);
    ASSERT_TRUE(o.tokenizer) << describe(o);
    EXPECT_EQ(o.tokenizer->vocab->at(0), "A");
    ASSERT_NE(o.tokenizer->byte_remapping, nullptr);
    const ByteRemapping& remap = *o.tokenizer->byte_remapping;
    // Byte 0x41 maps to id 0, byte 0x00 to 1, byte 0x40 to 0x41, and 0x42 to itself.
    EXPECT_EQ(remap[0x41], 0u);
    EXPECT_EQ(remap[0x00], 1u);
    EXPECT_EQ(remap[0x40], 0x41u);
    EXPECT_EQ(remap[0x42], 0x42u);
  }
  {
    SCOPED_TRACE("no one-byte tokens for bytes that valid UTF-8 never holds");
    std::vector<uint8_t> order;
    for (int b = 0; b < 256; ++b) {
      // Leaves out 0xC0, 0xC1 and 0xF5 to 0xFF, 13 bytes in all, so the 243 kept bytes take ranks
      // 0 to 242 and the two-byte token takes 243.
      if (b != 0xC0 && b != 0xC1 && b < 0xF5) order.push_back(uint8_t(b));
    }
    const LoadOutcome o = load_text(one_byte_lines(order) + base64("\xC3\xA9") + " 243\n");
    ASSERT_TRUE(o.tokenizer) << describe(o);
    ASSERT_NE(o.tokenizer->byte_remapping, nullptr);
    const ByteRemapping& remap = *o.tokenizer->byte_remapping;
    // A byte without a one-byte token maps to 0; bytes below 0xC0 keep their ids and bytes from
    // 0xC2 move down two, so 0xC2 maps to 0xC0 and 0xF4 to 0xF2.
    for (int b : {0xC0, 0xC1, 0xF5, 0xFA, 0xFF}) EXPECT_EQ(remap[b], 0u) << b;
    EXPECT_EQ(remap[0xBF], 0xBFu);
    EXPECT_EQ(remap[0xC2], 0xC0u);
    EXPECT_EQ(remap[0xF4], 0xF2u);
    EXPECT_EQ(o.tokenizer->vocab->at(243), "\xC3\xA9");
  }
}

// A byte with no one-byte token is an error report rather than an internal failure, and the
// message names the lowest such byte.
TEST(TiktokenLoader, MissingOneByteTokenIsReported) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_end;
  };
  std::vector<uint8_t> no_line_feed;
  for (int b = 0; b < 256; ++b) {
    if (b != 0x0a) no_line_feed.push_back(uint8_t(b));
  }
  const std::vector<uint8_t> every_byte = all_bytes();
  // Holds bytes 0x00 to 0x7E only, so every byte from 0x7F up is missing and 0x7f, the lowest, is
  // named.
  const std::vector<uint8_t> no_ascii_tail(every_byte.begin(), every_byte.begin() + 0x7F);
  const Case cases[] = {
      {"no line feed", one_byte_lines(no_line_feed), "0x0a"},
      {"lowest missing byte named", one_byte_lines(no_ascii_tail), "0x7f"},
      {"empty file", "", "0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadOutcome o = load_text(c.text);
    ASSERT_TRUE(o.report) << describe(o);
    EXPECT_EQ(o.report->message(),
              "Byte remapping failed: no single-byte vocab entry for byte " + c.message_end);
  }
}

TEST(TiktokenLoader, DerivedMerges) {
  const std::string bytes = one_byte_lines(all_bytes());
  {
    SCOPED_TRACE("each longer token is the merge of two lower ranks");
    // "Hi", "Hi!", "HiHi", "HH", "HHH": ties go to the leftmost pair
    const LoadOutcome o =
        load_text(bytes + "SGk= 256\nSGkh 257\nSGlIaQ== 258\nSEg= 259\nSEhI 260\n");
    ASSERT_TRUE(o.tokenizer) << describe(o);
    const MergeMap& merges = *o.tokenizer->merge_map;
    // One merge per token longer than one byte.
    EXPECT_EQ(merges.size(), 5u);
    // Each longer token maps from the pair of lower ranks it splits into, for example "HiHi" from
    // 256 with 256 and "HHH" from 259 with 'H'.
    EXPECT_EQ(lookup_pair(merges, 'H', 'i'), 256u);
    EXPECT_EQ(lookup_pair(merges, 256, '!'), 257u);
    EXPECT_EQ(lookup_pair(merges, 256, 256), 258u);
    EXPECT_EQ(lookup_pair(merges, 'H', 'H'), 259u);
    EXPECT_EQ(lookup_pair(merges, 259, 'H'), 260u);
  }
  struct Failure {
    const char* name;
    std::string text;
    std::string failure;
  };
  std::vector<uint8_t> no_a;
  for (int b = 0; b < 256; ++b) {
    if (b != 'A') no_a.push_back(uint8_t(b));
  }
  // The first case has a longer token that splits into three parts of lower rank instead of two.
  // In the second, the token of rank 255 holds a byte whose one-byte token is missing, and merge
  // derivation raises this internal failure rather than the byte-remapping report.
  const Failure failures[] = {
      {"three parts", bytes + "SGkh 256\n",
       "assertion `left == right` failed\n  left: 3\n right: 2"},
      {"a byte without a one-byte token", one_byte_lines(no_a) + "QUE= 255\n",
       "no single-byte token for byte 0x41 of the token of rank 255"},
  };
  for (const Failure& c : failures) {
    SCOPED_TRACE(c.name);
    const LoadOutcome o = load_text(c.text);
    ASSERT_TRUE(o.internal_failure) << describe(o);
    EXPECT_NE(o.internal_failure->find(c.failure), std::string::npos) << *o.internal_failure;
  }
}

// A repeated token would leave the encoder (later id) and the byte remapping (first id) with
// different ids for the same bytes, so merges derived through one never fire through the other.
TEST(TiktokenLoader, RepeatedTokensAreRefused) {
  const std::string bytes = one_byte_lines(all_bytes());
  // Byte 'A' comes first and again at its usual place, so the second copy lands at rank 0x41 + 1 =
  // 66.
  std::vector<uint8_t> a_first = {'A'};
  for (int b = 0; b < 256; ++b) a_first.push_back(uint8_t(b));
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
  };
  // The message names the later rank first and the earlier one second, for one-byte and longer
  // tokens alike.
  const Case cases[] = {
      {"one-byte token again", bytes + "QQ== 256\n", "rank 256 has the same bytes as rank 65"},
      {"one-byte token before its byte's place", one_byte_lines(a_first),
       "rank 66 has the same bytes as rank 0"},
      {"longer token again", bytes + "SGk= 256\nSGk= 257\n",
       "rank 257 has the same bytes as rank 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadOutcome o = load_text(c.text);
    ASSERT_TRUE(o.internal_failure) << describe(o);
    EXPECT_NE(o.internal_failure->find("duplicate token: " + c.failure), std::string::npos)
        << *o.internal_failure;
  }
  // Two empty tokens at ranks 256 and 257 load, and end-of-text then takes id 258.
  SCOPED_TRACE("empty tokens are ids without bytes and may repeat");
  const LoadOutcome o = load_text(bytes + " 256\n 257\n");
  ASSERT_TRUE(o.tokenizer) << describe(o);
  EXPECT_EQ(o.tokenizer->vocab->size(), 259u);
  EXPECT_EQ(o.tokenizer->vocab->at(257), "");
  EXPECT_EQ(o.tokenizer->vocab->at(258), kEndOfText);
}

// Bytes 0x00 to 0xF4 take ranks 0 to 244 and the token of two 0xFF bytes takes 245; with no
// one-byte token for 0xFF, the build must throw with exactly this text.
TEST(TiktokenBuild, BytesOutsideUtf8NeedOneByteTokensInLongerTokens) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 0xF5; ++b) tokens.push_back(std::string(1, char(b)));
  tokens.push_back("\xFF\xFF");
  // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the
  // InternalFailure type.
  EXPECT_THROW(
      {
        try {
          (void)build_from_ranks(tokens);
        } catch (const InternalFailure& e) {
          EXPECT_STREQ(e.what(), "no single-byte token for byte 0xff of the token of rank 245");
          throw;
        }
      },
      InternalFailure);
}

// End-of-text takes the id after the last rank, 258 here, and is reachable through vocab, encoder
// and added_tokens alike.
TEST(TiktokenLoader, EndOfTextFollowsTheLastRank) {
  const LoadOutcome o = load_text(one_byte_lines(all_bytes()) + "SGk= 256\nSGkh 257\n");
  ASSERT_TRUE(o.tokenizer) << describe(o);
  const Tokenizer& t = *o.tokenizer;
  ASSERT_EQ(t.vocab->size(), 259u);
  EXPECT_EQ(t.vocab->at(258), kEndOfText);
  ASSERT_NE(t.encoder->find(kEndOfText), nullptr);
  EXPECT_EQ(*t.encoder->find(kEndOfText), 258u);
  ASSERT_EQ(t.added_tokens.size(), 1u);
  EXPECT_EQ(*t.added_tokens[0].content, kEndOfText);
  EXPECT_EQ(t.added_tokens[0].id, 258u);
  // Besides end-of-text, the loader fixes the pretokenizer kind and turns off NFC and merge
  // skipping.
  EXPECT_EQ(t.pretokenizer_kind, FastPretokenizerKind::R50k);
  EXPECT_FALSE(t.normalize_nfc);
  EXPECT_FALSE(t.ignore_merges);
}

TEST(TiktokenLoader, ReadErrors) {
  TempDir dir;
  {
    SCOPED_TRACE("file that does not exist");
    const std::string path = dir.path() + "/absent.tiktoken";
    Result<Tokenizer> r = load_tiktoken(path);
    ASSERT_FALSE(r);
    // A missing file gives a message naming the path, with the OS error as its only cause.
    EXPECT_EQ(r.error().message(), "Failed to read " + path);
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{os_error_text(ENOENT)});
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("a directory opens but cannot be read");
    // A directory gives the OS error as the message itself and no causes, unlike the missing-file
    // shape.
    Result<Tokenizer> r = load_tiktoken(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), os_error_text(EISDIR));
    EXPECT_TRUE(r.error().causes().empty());
  }
  {
    SCOPED_TRACE("a NUL in the path does not cut it short");
    const std::string real = dir.write("model", one_byte_lines(all_bytes()));
    // A path with an embedded NUL must fail rather than open the real file named by its first
    // part.
    Result<Tokenizer> r = load_tiktoken(real + std::string(1, '\0') + "more");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, 15), "Failed to read ");
  }
}

TEST(TiktokenLoader, Utf8Check) {
  // The odd bytes sit in the rank text of the last line: well-formed UTF-8 reaches the line
  // parser (and fails there), anything else stops at the read.
  const std::string head = one_byte_lines(all_bytes()) + "SGk= 256 ";
  struct Case {
    const char* name;
    std::string text;
    bool well_formed;
  };
  // The well-formed cases are valid UTF-8 that only the rank parser rejects. The others cover
  // overlong forms, surrogates, values above U+10FFFF, stray and cut sequences, a one-byte file,
  // and a bad byte at offset 0 or right after the first eight bytes.
  const Case cases[] = {
      {"two-byte character", head + "\xC3\xA9\n", true},
      {"three-byte character", head + "\xE2\x82\xAC\n", true},
      {"last character before the surrogates", head + "\xED\x9F\xBF\n", true},
      {"four-byte character", head + "\xF0\x9F\x98\x80\n", true},
      {"largest character", head + "\xF4\x8F\xBF\xBF", true},
      {"overlong two-byte form", head + "\xC0\x80\n", false},
      {"overlong two-byte form C1", head + "\xC1\xBF\n", false},
      {"overlong three-byte form", head + "\xE0\x9F\xBF\n", false},
      {"surrogate", head + "\xED\xA0\x80\n", false},
      {"overlong four-byte form", head + "\xF0\x8F\xBF\xBF\n", false},
      {"above U+10FFFF", head + "\xF4\x90\x80\x80\n", false},
      {"lead byte F5", head + "\xF5\x80\x80\x80\n", false},
      {"lone continuation byte", head + "\x80\n", false},
      {"byte FF", head + "\xFF\n", false},
      {"sequence cut by a line feed", head + "\xE2\x82\n", false},
      {"sequence cut by the end of the file", head + "\xE2\x82", false},
      {"four-byte sequence cut by the end", head + "\xF0\x9F\x98", false},
      {"short file", "\xC3", false},
      {"bad byte right after eight ASCII bytes", "SGk= 0  \xC3(\n", false},
      {"bad byte first", "\xC3(SGk= 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadOutcome o = load_text(c.text);
    if (c.well_formed) {
      // Valid text passes the read and fails at the rank, so the outcome is an internal failure
      // with a digit error.
      ASSERT_TRUE(o.internal_failure) << describe(o);
      EXPECT_NE(o.internal_failure->find("invalid digit"), std::string::npos);
    } else {
      ASSERT_TRUE(o.report) << describe(o);
      // Malformed text is stopped at the read with a fixed message and no causes, before any line
      // is parsed.
      EXPECT_EQ(o.report->message(), "stream did not contain valid UTF-8");
      EXPECT_TRUE(o.report->causes().empty());
    }
  }
}

TEST(TiktokenLoader, ParseLineCursor) {
  // parse_tiktoken_line takes the view by reference and cuts the line it reads off its front,
  // accepting both line endings.
  std::string_view rest = "QQ== 0\r\nQg== 1\n\nQw== 3";
  EXPECT_EQ(parse_tiktoken_line(rest, 0), "A");
  EXPECT_EQ(parse_tiktoken_line(rest, 1), "B");
  // Two calls have consumed two lines, leaving the empty line first.
  EXPECT_EQ(rest, "\nQw== 3");
  // The empty line throws yet is still consumed, so the next call reads the last line.
  EXPECT_THROW((void)parse_tiktoken_line(rest, 2), InternalFailure);
  EXPECT_EQ(parse_tiktoken_line(rest, 3), "C");
  // A last line without a line feed is read and leaves the view empty.
  EXPECT_TRUE(rest.empty());
  // An empty view yields nullopt, which marks the end of the file.
  EXPECT_EQ(parse_tiktoken_line(rest, 4), std::nullopt);
}

// Sets HOME (or unsets it) for one scope.
class HomeOverride {
 public:
  // Saves any current HOME first; a null value unsets HOME and any other value replaces it.
  explicit HomeOverride(const char* value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Puts back the saved value, or unsets HOME if it was unset before, so each case starts from the
  // process's own state.
  ~HomeOverride() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset, which keeps an unset HOME apart from an empty one.
  std::optional<std::string> saved_;
};

// Home directory from the password database for the current user, or nullopt when there is no
// entry or its directory is empty.
std::optional<std::string> password_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
  return std::string(entry->pw_dir);
}

// default_tiktoken_path joins HOME and the fixed tail with one slash, adding none when HOME
// already ends in one, and uses a relative HOME as it is.
TEST(TiktokenDefaultPath, Home) {
  const std::string tail = "data/tokenizers/r50k_base.tiktoken";
  struct Case {
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/someone", "/home/someone/" + tail},
      {"/home/someone/", "/home/someone/" + tail},
      {"/", "/" + tail},
      {"relative", "relative/" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    HomeOverride home(c.home);
    EXPECT_EQ(default_tiktoken_path(), c.expected);
  }

  const std::optional<std::string> pw = password_home();
  // An empty HOME counts as unset: the path falls back to the password entry, and the call throws
  // when there is none.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    HomeOverride override_home(home);
    if (pw) {
      const std::string sep = pw->back() == '/' ? "" : "/";
      EXPECT_EQ(default_tiktoken_path(), *pw + sep + tail);
    } else {
      EXPECT_THROW((void)default_tiktoken_path(), InternalFailure);
    }
  }
}

TEST(TiktokenDefaultPath, LoadsTheFileUnderHome) {
  TempDir dir;
  // The file goes where default_tiktoken_path points once HOME names the temporary directory; 258
  // is 256 one-byte tokens, rank 256 and end-of-text.
  dir.write("data/tokenizers/r50k_base.tiktoken", one_byte_lines(all_bytes()) + "SGk= 256\n");
  HomeOverride home(dir.path().c_str());
  Result<Tokenizer> r = load_tiktoken(default_tiktoken_path());
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r.value().vocab->size(), 258u);
}

// Every token of a published rank file must come back as its own id when its bytes are merged
// with the loaded model, through every path the encoder may take.
class TiktokenRealFile : public ::testing::TestWithParam<const char*> {};

TEST_P(TiktokenRealFile, EveryTokenMergesToItself) {
  const std::string relative = std::string("tiktoken/") + GetParam() + ".tiktoken";
  // Skips the test when the data file is absent; otherwise contents holds the file's text.
  VORNALITH_DATA_OR_SKIP(contents, relative);
  Result<Tokenizer> loaded = load_tiktoken((fs::path(testing::data_dir()) / relative).string());
  ASSERT_TRUE(loaded) << loaded.error().render();
  const Tokenizer& t = loaded.value();
  // One line feed per rank line, so n counts the ranks, and end-of-text must take id n.
  const size_t n = size_t(std::count(contents.begin(), contents.end(), '\n'));
  ASSERT_EQ(t.vocab->size(), n + 1);
  EXPECT_EQ(t.vocab->at(n), kEndOfText);
  ASSERT_NE(t.pair_ranks, nullptr);

  size_t longer_tokens = 0;
  std::vector<uint32_t> ids, by_map, cached;
  MergeScratch scratch;
  // Null when the file needs no remapping, in which case a byte's id is its value.
  const uint32_t* remap = t.remap_table();
  for (size_t id = 0; id < n; ++id) {
    const std::string_view token = t.vocab->at(id);
    const auto* bytes = reinterpret_cast<const uint8_t*>(token.data());
    longer_tokens += token.size() >= 2;
    // Tokens of up to 15 bytes go through the short-piece merge into a 16-slot buffer and must
    // also sit in the pretoken cache; longer ones use merge_piece.
    if (token.size() <= 15) {
      uint32_t out[16];
      const size_t count =
          merge_short_piece(remap, t.pair_ranks.get(), *t.merge_map, bytes, token.size(), out);
      ASSERT_EQ(std::vector<uint32_t>(out, out + count), std::vector<uint32_t>{uint32_t(id)})
          << "token " << id;
      // A null pair table sends merge_short_piece to the merge map alone, the second path that
      // must agree.
      const size_t by_map_count =
          merge_short_piece(remap, nullptr, *t.merge_map, bytes, token.size(), out);
      ASSERT_EQ(std::vector<uint32_t>(out, out + by_map_count), std::vector<uint32_t>{uint32_t(id)})
          << "token " << id;

      // Builds the cache key from the token's bytes, so every short token must have been cached
      // with its own id.
      const PretokenKey key = make_pretoken_key(bytes, token.size());
      CacheSlot* empty = nullptr;
      const CacheSlot* slot =
          t.pretoken_cache().find(key.lo, key.hi, pretoken_hash(key.lo, key.hi), &empty);
      ASSERT_NE(slot, nullptr) << "token " << id;
      cached.clear();
      unpack_ids(slot->value, slot->extra, t.id_arena(), cached);
      ASSERT_EQ(cached, std::vector<uint32_t>{uint32_t(id)}) << "token " << id;
    } else {
      ids.clear();
      // The piece starts as one id per byte, remapped when a table exists.
      for (const uint8_t b : std::string_view(token)) ids.push_back(remap ? remap[b] : b);
      by_map = ids;
      merge_piece(*t.pair_ranks, ids, scratch);
      ASSERT_EQ(ids, std::vector<uint32_t>{uint32_t(id)}) << "token " << id;
      merge_piece(*t.merge_map, by_map, scratch);
      ASSERT_EQ(by_map, std::vector<uint32_t>{uint32_t(id)}) << "token " << id;
    }
  }
  // One merge per token of two or more bytes, so the merge map holds no entry beyond these tokens.
  EXPECT_EQ(t.merge_map->size(), longer_tokens);

  // End-of-text is also cached as a pretoken, with id n.
  const PretokenKey eot =
      make_pretoken_key(reinterpret_cast<const uint8_t*>(kEndOfText.data()), kEndOfText.size());
  CacheSlot* empty = nullptr;
  const CacheSlot* slot =
      t.pretoken_cache().find(eot.lo, eot.hi, pretoken_hash(eot.lo, eot.hi), &empty);
  ASSERT_NE(slot, nullptr);
  cached.clear();
  unpack_ids(slot->value, slot->extra, t.id_arena(), cached);
  EXPECT_EQ(cached, std::vector<uint32_t>{uint32_t(n)});
}

// One instance per published encoding; each skips when its file is missing.
INSTANTIATE_TEST_SUITE_P(Published, TiktokenRealFile,
                         ::testing::Values("r50k_base", "cl100k_base", "o200k_base"));

}  // namespace
}  // namespace vornalith
