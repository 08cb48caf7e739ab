/*
 * Tests that tokenizer documents are read and turned into a BPE `Tokenizer`, or refused with an
 * exact message. The helpers at the top build JSON documents as text. A `DocSpec` describes a
 * document, `make_doc` renders it, and `parse`, `load`, `load_ok` and `refusal` pass it through
 * `hf::parse_tokenizer_json` and `load_hf_bpe`, recording a test failure when a step goes the
 * unexpected way. The record tests drive each visit function on its own through `read_as` and
 * check exact error texts and columns. The loader tests check which documents load, the vocabulary
 * bytes, merges, added tokens, pretokenizer kind and normalizer flags they give, and how encoding
 * then behaves.
 */
#include "load_tokenizer/hf.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bpe/encode.h"
#include "test_support.h"

namespace vornalith {
namespace {

using testing::TempDir;

// ---- Building documents ---------------------------------------------------------------------

// The UTF-8 form of the byte-level alphabet's character for byte b.
std::string alphabet_char(int b) {
  // Bytes that count as printable map to the code point of the same value. The other 68 bytes
  // (0x00–0x20, 0x7F–0xA0 and 0xAD) map in order to code points from 0x100 upward.
  const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
  int cp = b;
  // A non-printable byte maps to 0x100 plus the number of non-printable bytes below it. For
  // example, 0x20 has the 32 bytes 0x00–0x1F below it, so it maps to 0x120.
  if (!printable) {
    cp = 0x100;
    for (int x = 0; x < b; ++x) {
      cp += !((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || x >= 0xAE);
    }
  }
  // The largest code point reached is 0x100 + 67 = 0x143, below 0x800, so two UTF-8 bytes always
  // suffice. For 0x120 this gives 0xC0|4 = 0xC4 and 0x80|0x20 = 0xA0, the "\xc4\xa0" prefix that
  // the vocabulary tests use for a leading space.
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

// A JSON string literal holding `text`.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  // Only the quote, the backslash and control bytes are escaped. Bytes of 0x80 and above pass
  // through raw, so UTF-8 text stays UTF-8 inside the literal.
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (uint8_t(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A document whose vocabulary holds the 256 bytes with id = byte value, followed by `extra_vocab`
// members.
struct DocSpec {
  // Inserted verbatim after the byte members, separated by a comma when both are present. It must
  // already be valid JSON object members.
  std::string extra_vocab;  // e.g. "\"ab\":256"
  // Inserted verbatim as the value of `merges`. The default empty array gives a model with no
  // merges.
  std::string merges = "[]";
  // Appended right after the merges value inside the `model` object. It needs its leading comma
  // because nothing is added before it.
  std::string model_extra;  // further members of `model`, each with a leading comma
  // The following three are emitted as top-level members only when non-empty. An empty string
  // leaves the member out entirely, which is not the same as writing null.
  std::string added_tokens;
  std::string pre_tokenizer;
  std::string normalizer;
  // When true, every byte 0–255 gets a vocabulary entry spelled in the byte-level alphabet with
  // the byte value as its id. Setting it false lets a test supply only some bytes, or none.
  bool byte_tokens = true;

  // Each setter uses the comma operator to assign and then return *this, so calls chain as
  // DocSpec().with_vocab(...).with_merges(...).
  DocSpec& with_vocab(std::string v) { return extra_vocab = std::move(v), *this; }
  DocSpec& with_merges(std::string v) { return merges = std::move(v), *this; }
  DocSpec& with_model(std::string v) { return model_extra = std::move(v), *this; }
  DocSpec& with_added(std::string v) { return added_tokens = std::move(v), *this; }
  DocSpec& with_pre(std::string v) { return pre_tokenizer = std::move(v), *this; }
  DocSpec& with_normalizer(std::string v) { return normalizer = std::move(v), *this; }
  DocSpec& with_byte_tokens(bool v) { return byte_tokens = v, *this; }
};

// Vocabulary members for the bytes that `keep` admits, each with its byte value as id.
template <class Keep>
std::string byte_members(Keep keep) {
  std::string out;
  // The comma goes before every member except the first, so a filter that admits no byte gives an
  // empty string rather than a stray comma.
  for (int b = 0; b < 256; ++b) {
    if (!keep(b)) continue;
    if (!out.empty()) out += ',';
    out += json_string(alphabet_char(b));
    out += ':';
    out += std::to_string(b);
  }
  return out;
}

std::string make_doc(const DocSpec& spec) {
  std::string vocab;
  if (spec.byte_tokens) vocab = byte_members([](int) { return true; });
  // The comma is added only when byte members came first, so a spec with byte_tokens false and
  // only extra members still gives a valid object.
  if (!spec.extra_vocab.empty()) vocab += (vocab.empty() ? "" : ",") + spec.extra_vocab;
  // The result is {"model":{"vocab":{...},"merges":...}} followed by the optional top-level
  // members. The outer closing brace is added on return.
  std::string doc =
      "{\"model\":{\"vocab\":{" + vocab + "},\"merges\":" + spec.merges + spec.model_extra + "}";
  if (!spec.added_tokens.empty()) doc += ",\"added_tokens\":" + spec.added_tokens;
  if (!spec.pre_tokenizer.empty()) doc += ",\"pre_tokenizer\":" + spec.pre_tokenizer;
  if (!spec.normalizer.empty()) doc += ",\"normalizer\":" + spec.normalizer;
  return doc + "}";
}

hf::TokenizerJson parse(const std::string& text) {
  auto parsed = hf::parse_tokenizer_json(text);
  // Index 0 of the result holds the parsed document and index 1 the error. A failure is recorded
  // with the offending text, and a default document is returned so the calling test can go on.
  if (parsed.index() != 0) {
    ADD_FAILURE() << std::get<1>(parsed).display() << "\n" << text;
    return {};
  }
  return std::get<0>(std::move(parsed));
}

Result<Tokenizer> load(const DocSpec& spec) {
  // Goes text → parsed record → loader, so both reading errors and loader refusals surface here.
  // Reading errors surface as test failures, loader refusals as an error result.
  return load_hf_bpe(parse(make_doc(spec)));
}

Tokenizer load_ok(const DocSpec& spec) {
  Result<Tokenizer> t = load(spec);
  // On a refusal the failure is recorded and the default DocSpec is loaded instead, so later
  // expectations run against a usable tokenizer rather than stopping the test.
  if (!t) {
    ADD_FAILURE() << t.error().message();
    return load_ok(DocSpec{});
  }
  return std::move(t).value();
}

std::string refusal(const DocSpec& spec) {
  Result<Tokenizer> t = load(spec);
  // "loaded" stands apart from every refusal message, so a table of expected refusals also catches
  // documents that load.
  if (t) return "loaded";
  // Each refusal is expected to be a single message with no chained causes, so the returned
  // message is the whole report.
  EXPECT_TRUE(t.error().causes().empty());
  return t.error().message();
}

std::vector<uint32_t> encode(Tokenizer& t, std::string_view text) {
  TokenIds out;
  // The text's chars are handed over as unsigned bytes. The ids are copied out of TokenIds so
  // tests can compare them against brace-initialised vectors.
  encode_text(t, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return {out.begin(), out.end()};
}

std::string bytes_of(const Tokenizer& t, uint32_t id) {
  // `at` checks the id against the vocabulary size, so asking for an id at or beyond the size
  // fails rather than reading past the end.
  return std::string(t.vocab->at(id));
}

// The pattern texts of the kinds, as a document holds them after unescaping.
const std::string kR50k =
    R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re";
const std::string kCl100k =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kCl100kShortNewline =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re";
const std::string kCl100kPossessive =
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)re";
const std::string kCl100kSingleDigit =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kCl100kMarks =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kO200kSingleDigit =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kO200k =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string kCjkDigits = R"re(\p{N}{1,3})re";
const std::string kCjkRuns = "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+";
// The pieces joined with "\r\n" put actual carriage return and line feed characters into the
// pattern, not backslash escapes, unlike the raw-literal constants above.
const std::string kCjkWords = R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
                              "\r\n"
                              R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
                              "\r\n"
                              R"re(]*|\s*[)re"
                              "\r\n"
                              R"re(]+|\s+(?!\S)|\s+)re";

std::string split(const std::string& regex, const std::string& behavior = "Isolated",
                  const std::string& more = "") {
  // `more` is spliced in after the behavior member, so it must start with a comma, e.g.
  // ,"invert":true. The regex goes through json_string, so quotes and backslashes in it survive
  // into the document.
  return R"({"type":"Split","pattern":{"Regex":)" + json_string(regex) + R"(},"behavior":")" +
         behavior + "\"" + more + "}";
}
// A ByteLevel step that does no splitting of its own. The loader wants this beside a Split regex.
const std::string kByteLevelNoRegex =
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false})";

std::string sequence(const std::vector<std::string>& members) {
  std::string out = R"({"type":"Sequence","pretokenizers":[)";
  // Members are joined with commas and no trailing one, so sequence({}) gives an empty
  // pretokenizers array.
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "]}";
}

// ---- Record readers -------------------------------------------------------------------------

using Reader = bool (*)(JsonReader&, std::string&);

// Binds one record type and its visit function into a plain function of text, so cases for
// different records fit in one table.
template <class R, bool (*Visit)(JsonReader&, R&)>
std::string read_as(std::string_view text) {
  JsonReader reader(text);
  R record;
  // finish() must also succeed, so text left over after a well-formed record turns "ok" into the
  // reader's error.
  if (Visit(reader, record) && reader.finish()) return "ok";
  return reader.error().display();
}

struct RecordCase {
  // One of the read_as instances below. It returns "ok" or the reader's error text.
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

constexpr auto kDoc = read_as<hf::TokenizerJson, hf::visit_tokenizer_json>;
constexpr auto kModelRec = read_as<hf::Model, hf::visit_model>;
constexpr auto kAdded = read_as<hf::AddedToken, hf::visit_added_token>;
constexpr auto kPre = read_as<hf::PreTokenizerJson, hf::deserialize_pre_tokenizer_json>;
constexpr auto kPattern = read_as<hf::PatternJson, hf::visit_pattern_json>;
constexpr auto kNorm = read_as<hf::NormalizerJson, hf::deserialize_normalizer_json>;

TEST(HfRecordsTest, ErrorTexts) {
  // The smallest well-formed model, 24 characters long. Cases that embed it depend on that length
  // for their expected columns.
  const std::string m = R"({"vocab":{},"merges":[]})";
  // Columns point just past the token where the error is found. In the "Model"/"MODEL" case, 9
  // characters of `{"Model":`, 24 of m and 10 of `,"MODEL":1` put the closing brace at column 44.
  // Keys there are case-sensitive, so neither counts as `model`.
  const std::vector<RecordCase> cases = {
      // TokenizerJson
      {kDoc, "{}", "missing field `model` at line 1 column 2"},
      {kDoc, "[]",
       "invalid length 0, expected struct TokenizerJson with 4 elements at line 1 column 2"},
      {kDoc, R"("x")",
       R"(invalid type: string "x", expected struct TokenizerJson at line 1 column 3)"},
      {kDoc, "[" + m + ",[],null,null,5]",
       "invalid length 5, expected struct TokenizerJson with 4 elements at line 1 column 39"},
      {kDoc, R"({"model":)" + m + R"(,"model":)" + m + "}",
       "duplicate field `model` at line 1 column 42"},
      {kDoc, R"({"normalizer":null,"normalizer":null})",
       "duplicate field `normalizer` at line 1 column 32"},
      {kDoc, R"({"Model":)" + m + R"(,"MODEL":1})", "missing field `model` at line 1 column 44"},
      {kDoc, R"({"model":)" + m + R"(,"added_tokens":null})",
       "invalid type: null, expected a sequence at line 1 column 53"},
      {kDoc, R"({"model":)" + m + R"(,"pre_tokenizer":5})",
       "invalid type: integer `5`, expected struct PreTokenizerJson at line 1 column 51"},
      // Model
      {kModelRec, "{}", "missing field `vocab` at line 1 column 2"},
      {kModelRec, R"({"merges":[]})", "missing field `vocab` at line 1 column 13"},
      {kModelRec, R"({"vocab":{}})", "missing field `merges` at line 1 column 12"},
      {kModelRec, R"({"type":null,"vocab":{},"merges":[]})",
       "invalid type: null, expected a string at line 1 column 12"},
      {kModelRec, R"({"vocab":null})", "invalid type: null, expected a map at line 1 column 13"},
      {kModelRec, R"({"type":"BPE","vocab":[]})",
       "invalid type: sequence, expected a map at line 1 column 23"},
      // A model of another type that is not well formed, or names its type twice, keeps the
      // first error.
      {kModelRec, R"({"type":"Unigram","vocab":[1,]})",
       "invalid type: sequence, expected a map at line 1 column 27"},
      {kModelRec, R"({"type":"Unigram","vocab":[],"type":"Unigram"})",
       "invalid type: sequence, expected a map at line 1 column 27"},
      {kModelRec, R"({"vocab":{},"merges":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {kModelRec, R"({"vocab":{},"merges":[],"byte_fallback":null})",
       "invalid type: null, expected a boolean at line 1 column 44"},
      {kModelRec, R"({"vocab":{},"merges":[],"ignore_merges":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 41"},
      {kModelRec, R"({"type":"a","type":[})", "duplicate field `type` at line 1 column 19"},
      {kModelRec, "null", "invalid type: null, expected struct Model at line 1 column 4"},
      {kModelRec, "[]",
       "invalid length 1, expected struct Model with 5 elements at line 1 column 2"},
      {kModelRec, R"(["BPE"])",
       "invalid length 1, expected struct Model with 5 elements at line 1 column 7"},
      {kModelRec, R"(["BPE",{}])",
       "invalid length 2, expected struct Model with 5 elements at line 1 column 10"},
      {kModelRec, R"(["BPE",{},[],false,false,1])",
       "invalid length 6, expected struct Model with 5 elements at line 1 column 25"},
      // Merges
      {kModelRec, R"({"vocab":{},"merges":[["a"]]})",
       "data did not match any variant of untagged enum Merge at line 1 column 27"},
      {kModelRec, R"({"vocab":{},"merges":[["a","b","c"]]})",
       "data did not match any variant of untagged enum Merge at line 1 column 35"},
      {kModelRec, R"({"vocab":{},"merges":[["a",1]]})",
       "data did not match any variant of untagged enum Merge at line 1 column 29"},
      {kModelRec, R"({"vocab":{},"merges":[null]})",
       "data did not match any variant of untagged enum Merge at line 1 column 26"},
      {kModelRec, R"({"vocab":{},"merges":[{"a":"b"}]})",
       "data did not match any variant of untagged enum Merge at line 1 column 31"},
      {kModelRec, R"({"vocab":{},"merges":[["a",{]]})", "key must be a string at line 1 column 28"},
      {kModelRec, R"({"vocab":{},"merges":["ab"]})",
       R"(invalid merge entry: "ab" at line 1 column 27)"},
      {kModelRec, R"({"vocab":{},"merges":["a\tb"]})",
       R"(invalid merge entry: "a\tb" at line 1 column 29)"},
      {kModelRec, R"({"vocab":{},"merges":["ab",5]})",
       "data did not match any variant of untagged enum Merge at line 1 column 28"},
      // AddedToken
      {kAdded, R"({"content":"x"})", "missing field `id` at line 1 column 15"},
      {kAdded, R"({"id":5})", "missing field `content` at line 1 column 8"},
      {kAdded, "{}", "missing field `id` at line 1 column 2"},
      {kAdded, "[5]",
       "invalid length 1, expected struct AddedToken with 6 elements at line 1 column 3"},
      {kAdded, "[]",
       "invalid length 0, expected struct AddedToken with 6 elements at line 1 column 2"},
      {kAdded, R"([5,"x",true,false,false,true,1])",
       "invalid length 7, expected struct AddedToken with 6 elements at line 1 column 29"},
      {kAdded, R"({"id":null})", "invalid type: null, expected u32 at line 1 column 10"},
      {kAdded, R"({"id":5,"content":"x","special":null})",
       "invalid type: null, expected a boolean at line 1 column 36"},
      {kAdded, R"({"id":5,"content":"x","content":"y"})",
       "duplicate field `content` at line 1 column 32"},
      {kAdded, R"("x")",
       R"(invalid type: string "x", expected struct AddedToken at line 1 column 3)"},
      // PreTokenizerJson
      {kPre, R"({"pretokenizers":[]})", "missing field `type` at line 1 column 20"},
      {kPre, R"({"type":"Sequence","pretokenizers":null})",
       "invalid type: null, expected a sequence at line 1 column 39"},
      {kPre, R"({"type":"Sequence","pretokenizers":[null]})",
       "invalid type: null, expected struct PreTokenizerJson at line 1 column 40"},
      {kPre, "[]",
       "invalid length 0, expected struct PreTokenizerJson with 8 elements at line 1 column 2"},
      {kPre, R"(["a",[],null,null,null,null,null,null,null])",
       "invalid length 9, expected struct PreTokenizerJson with 8 elements at line 1 column 38"},
      {kPre, R"({"type":"ByteLevel","use_regex":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 37)"},
      {kPre, R"({"type":"Split","invert":true,"invert":false})",
       "duplicate field `invert` at line 1 column 39"},
      {kPre, R"({"type":"Split","pattern":5})",
       "invalid type: integer `5`, expected struct PatternJson at line 1 column 27"},
      // PatternJson
      {kPattern, R"(["x",null,1])",
       "invalid length 3, expected struct PatternJson with 2 elements at line 1 column 10"},
      {kPattern, R"({"Regex":1})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {kPattern, R"({"Regex":"a","Regex":"b"})", "duplicate field `Regex` at line 1 column 21"},
      // NormalizerJson
      {kNorm, R"({"normalizers":[]})", "missing field `type` at line 1 column 18"},
      {kNorm, "[]",
       "invalid length 0, expected struct NormalizerJson with 8 elements at line 1 column 2"},
      {kNorm, R"(["a",[],null,null,null,null,null,null,null])",
       "invalid length 9, expected struct NormalizerJson with 8 elements at line 1 column 38"},
      {kNorm, R"({"type":"Strip","strip_left":null,"strip_left":true})",
       "duplicate field `strip_left` at line 1 column 47"},
      {kNorm, R"({"type":"Sequence","normalizers":null})",
       "invalid type: null, expected a sequence at line 1 column 37"},
      {kNorm, R"({"type":"Sequence","normalizers":[5]})",
       "invalid type: integer `5`, expected struct NormalizerJson at line 1 column 35"},
  };
  // The input text is printed beside any mismatch so the failing case can be found.
  for (const RecordCase& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(HfRecordsTest, FormsAndDefaults) {
  // The three spellings of the smallest document read alike.
  for (const char* text : {R"({"model": {"vocab": {}, "merges": []}})",
                           R"([{"vocab": {}, "merges": []}])", R"([["BPE", {}, []]])"}) {
    const hf::TokenizerJson doc = parse(text);
    EXPECT_EQ(doc.model.type, "BPE");
    EXPECT_TRUE(doc.model.vocab.empty() && doc.model.merges.empty());
    // Absent optional fields default to false, empty or unset, and an untyped model reads as
    // "BPE".
    EXPECT_FALSE(doc.model.byte_fallback || doc.model.ignore_merges);
    EXPECT_TRUE(doc.added_tokens.empty());
    EXPECT_FALSE(doc.pre_tokenizer || doc.normalizer);
  }

  // This one document exercises duplicate keys, string and array merges, both added-token forms,
  // an unknown member and a null pre_tokenizer.
  const hf::TokenizerJson doc = parse(R"({"model": {"type": "other", "vocab": {"a": 1, "a": 2},
      "merges": [["a", "b"], "c d", "e f g", " h", "i ", ["a b", "c"]], "ignore_merges": true},
    "added_tokens": [[5, "x"], {"id": 6, "content": "", "rstrip": true, "other": [null]}],
    "pre_tokenizer": null, "normalizer": ["Strip", [], null, null, null, true, false]})");
  EXPECT_EQ(doc.model.type, "other");
  ASSERT_EQ(doc.model.vocab.size(), 1u);
  // The key "a" appears twice, and the later value 2 replaces the earlier 1 rather than being
  // refused.
  EXPECT_EQ(doc.model.vocab.at("a"), 2u);
  using P = std::pair<std::string, std::string>;
  // A string merge splits at its first space, so "e f g" gives ("e", "f g"), " h" gives ("", "h")
  // and "i " gives ("i", ""). The array form keeps "a b" whole as one part.
  EXPECT_EQ(
      doc.model.merges,
      (std::vector<P>{{"a", "b"}, {"c", "d"}, {"e", "f g"}, {"", "h"}, {"i", ""}, {"a b", "c"}}));
  EXPECT_TRUE(doc.model.ignore_merges);
  ASSERT_EQ(doc.added_tokens.size(), 2u);
  EXPECT_EQ(doc.added_tokens[0].id, 5u);
  EXPECT_EQ(doc.added_tokens[0].content, "x");
  EXPECT_FALSE(doc.added_tokens[0].special || doc.added_tokens[0].lstrip ||
               doc.added_tokens[0].rstrip || doc.added_tokens[0].normalized);
  // The unknown "other" member of the second added token is skipped without error, while its
  // rstrip is kept.
  EXPECT_TRUE(doc.added_tokens[1].rstrip);
  EXPECT_FALSE(doc.pre_tokenizer);
  ASSERT_TRUE(doc.normalizer);
  EXPECT_EQ(doc.normalizer->type, "Strip");
  // The array form fills fields by position: the sixth and seventh entries here become strip_left
  // and strip_right.
  EXPECT_EQ(doc.normalizer->strip_left, true);
  EXPECT_EQ(doc.normalizer->strip_right, false);
  EXPECT_FALSE(doc.normalizer->prepend || doc.normalizer->pattern || doc.normalizer->content ||
               doc.normalizer->precompiled_charsmap);

  // A Split inside a nested Sequence, a pattern holding both String and Regex, and a ByteLevel
  // with a null add_prefix_space.
  const hf::TokenizerJson nested = parse(R"({"model": {"vocab": {}, "merges": []},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Sequence", "pretokenizers": [["Split", [], ["x", null]]]},
      {"type": "Split", "pattern": {"String": " ", "Regex": "y"}, "behavior": "Removed",
       "invert": true},
      {"type": "ByteLevel", "add_prefix_space": null, "use_regex": false}]}})");
  const auto& members = nested.pre_tokenizer->pretokenizers;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].pretokenizers[0].pattern->regex, "x");
  EXPECT_FALSE(members[0].pretokenizers[0].pattern->string);
  EXPECT_EQ(members[1].pattern->regex, "y");
  // Both pattern members are kept when both are given. Refusing the String form is left to the
  // loader.
  EXPECT_EQ(members[1].pattern->string, " ");
  EXPECT_EQ(members[1].behavior, "Removed");
  EXPECT_EQ(members[1].invert, true);
  // A null add_prefix_space reads as unset, not as false.
  EXPECT_FALSE(members[2].add_prefix_space);
  EXPECT_EQ(members[2].use_regex, false);
}

TEST(HfRecordsTest, OtherModelTypesAreReadForTheirTypeAlone) {
  // Their fields have shapes of their own, and their type may come after them; an untagged model
  // whose vocabulary is a list is a Unigram one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"vocab":[["a",0.0]],"type":"Unigram"})", "Unigram"},
      {R"({"type":"Unigram","vocab":[["a",0.0]]})", "Unigram"},
      {R"({"unk_id":0,"vocab":[["a",0.0]]})", "Unigram"},
      {R"({"type":"WordPiece","vocab":{"a":0}})", "WordPiece"},
      {R"(["Unigram",[["a",0.0]]])", "Unigram"},
  };
  // Each other model type is read only far enough to take its type, leaving vocab and merges
  // empty. The added token after it shows reading continued past the model.
  for (const auto& [model, type] : cases) {
    // Reading goes on after the model.
    const hf::TokenizerJson doc = parse(R"({"model":)" + model + R"(,"added_tokens":[[5,"x"]]})");
    EXPECT_EQ(doc.model.type, type) << model;
    EXPECT_TRUE(doc.model.vocab.empty() && doc.model.merges.empty()) << model;
    EXPECT_EQ(doc.added_tokens.size(), 1u) << model;
  }
}

// ---- Reading files --------------------------------------------------------------------------

std::string read_failure(const std::string& path) {
  // render() gives the full report: the message, each cause, and the location.
  Result<hf::TokenizerJson> doc = read_tokenizer_json(path);
  if (doc) return "ok";
  return doc.error().render();
}

TEST(HfFileTest, ReadingFailures) {
  TempDir dir;
  // The file is never created, so the open fails with the OS's not-found error.
  const std::string missing = dir.path() + "/missing.json";
  // Only the start of the location is matched, so a report still passes however the source line it
  // names moves.
  const std::string location = "\n\nLocation:\n    src/load_tokenizer/hf_records.cpp:";
  // rfind(s, 0) == 0 is a prefix test. The whole report is printed when it fails.
  EXPECT_EQ(read_failure(missing).rfind("Failed to read " + missing +
                                            "\n\nCaused by:\n    No such file or directory "
                                            "(os error 2)" +
                                            location,
                                        0),
            0u)
      << read_failure(missing);
  EXPECT_EQ(read_failure(dir.path())
                .rfind("Failed to read " + dir.path() +
                           "\n\nCaused by:\n    Is a directory (os error 21)",
                       0),
            0u);
  // The length 4 keeps the embedded NUL in the path. A NUL cannot be passed on to the OS, so it is
  // reported before any open is tried.
  EXPECT_EQ(read_failure(dir.path() + std::string("/a\0b", 4))
                .rfind("Failed to read " + dir.path() + std::string("/a\0b", 4) +
                           "\n\nCaused by:\n    path contains a NUL byte",
                       0),
            0u);
  // A path that is not UTF-8 is shown with replacement characters.
  EXPECT_EQ(read_failure(dir.path() + "/\xff\xfe.json")
                .rfind("Failed to read " + dir.path() + "/\xEF\xBF\xBD\xEF\xBF\xBD.json\n", 0),
            0u);

  // An empty file fails as a parse error at column 0 rather than as a read error.
  const std::string empty = dir.write("empty.json", "");
  EXPECT_EQ(read_failure(empty).rfind("Failed to parse " + empty +
                                          "\n\nCaused by:\n    Failed to parse tokenizer JSON: "
                                          "EOF while parsing a value at line 1 column 0" +
                                          location,
                                      0),
            0u)
      << read_failure(empty);
  const std::string no_model = dir.write("no_model.json", "{\n}\n");
  EXPECT_NE(read_failure(no_model).find("Caused by:\n    Failed to parse tokenizer JSON: missing "
                                        "field `model` at line 2 column 1\n"),
            std::string::npos);
  // The bytes C3 28 are not valid UTF-8, and the report is still a parse failure for that file.
  const std::string not_utf8 = dir.write("bad.json", "{\"x\": \"\xc3\x28\"}");
  EXPECT_EQ(read_failure(not_utf8).rfind("Failed to parse " + not_utf8, 0), 0u);
  // A second JSON value after the document is refused as trailing characters, while the trailing
  // whitespace in the next file is accepted.
  const std::string second_value = dir.write("two.json", make_doc({}) + " {}");
  EXPECT_NE(read_failure(second_value).find("trailing characters"), std::string::npos);
  const std::string good = dir.write("good.json", make_doc({}) + "\n\t \r\n");
  EXPECT_EQ(read_failure(good), "ok");
}

TEST(HfFileTest, ParseErrorReport) {
  // With the second member true, the line and column are appended to the message. With false, as
  // in the last check, the message stands alone.
  const ErrorReport report = json_parse_error({"missing field `model`", true, 1, 2});
  EXPECT_EQ(report.message(),
            "Failed to parse tokenizer JSON: missing field `model` at line 1 column 2");
  EXPECT_TRUE(report.causes().empty());
  // The location names the records source file. A parse error built here still points there.
  EXPECT_EQ(report.location().rfind("src/load_tokenizer/hf_records.cpp:", 0), 0u);
  EXPECT_EQ(json_parse_error({"too large", false, 0, 0}).message(),
            "Failed to parse tokenizer JSON: too large");
}

// ---- The loader -----------------------------------------------------------------------------

TEST(HfLoaderTest, Refusals) {
  struct Case {
    DocSpec spec;
    std::string expected;
  };
  // Checks run in a fixed order and the first failure wins. The last three cases show model type
  // checked before merge order, byte coverage before the normalizer, and the pretokenizer before
  // the normalizer.
  const std::vector<Case> cases = {
      {DocSpec().with_model(R"(,"type":"WordPiece")"),
       "Unsupported model type: WordPiece (expected BPE)"},
      {DocSpec().with_model(R"(,"type":"bpe")"), "Unsupported model type: bpe (expected BPE)"},
      {DocSpec().with_model(R"(,"byte_fallback":true)"),
       "byte_fallback tokenizers should use load_hf_sentencepiece instead"},
      {DocSpec().with_byte_tokens(false),
       "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
      {DocSpec().with_vocab("\"x\":16777216"),
       "Unsupported token id: 16777216 (expected ids below 16777216)"},
      {DocSpec().with_added(R"([{"id":4294967295,"content":"x"}])"),
       "Unsupported token id: 4294967295 (expected ids below 16777216)"},
      // The merged ids must grow in file order: "bc" (257) after "ab" (256) is fine, the reverse
      // is not.
      {DocSpec().with_vocab(R"("ab":257,"bc":256)").with_merges(R"(["a b","b c"])"),
       R"(Unsupported merge order: ["b", "c"] gives id 256 after an earlier merge gave id 257 )"
       "(expected merges sorted by the id they give)"},
      {DocSpec().with_pre(R"({"type":"Whitespace"})"),
       "Unsupported pre_tokenizer type: Whitespace (no Split regex found)"},
      {DocSpec().with_pre(sequence({kByteLevelNoRegex})),
       "Unsupported pre_tokenizer type: Sequence (no Split regex found)"},
      {DocSpec().with_pre(
           sequence({R"({"type":"Split","pattern":{"String":" "},"behavior":"Isolated"})",
                     kByteLevelNoRegex})),
       "Unsupported pre_tokenizer type: Sequence (no Split regex found)"},
      {DocSpec().with_pre(sequence({split("[\r\n]+\t\"\\"), kByteLevelNoRegex})),
       R"(Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ["[\r\n]+\t\"\\"])"},
      {DocSpec().with_pre(sequence({split(kR50k + " "), kByteLevelNoRegex})),
       "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [" +
           quoted_text(kR50k + " ") + "]"},
      {DocSpec().with_pre(sequence({split(kR50k), split(kR50k), kByteLevelNoRegex})),
       "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [" + quoted_text(kR50k) +
           ", " + quoted_text(kR50k) + "]"},
      {DocSpec().with_pre(
           sequence({split(kCjkRuns), split(kCjkDigits), split(kCjkWords), kByteLevelNoRegex})),
       "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [" + quoted_text(kCjkRuns) +
           ", " + quoted_text(kCjkDigits) + ", " + quoted_text(kCjkWords) + "]"},
      {DocSpec().with_normalizer(R"({"type":"NFKC"})"), "Unsupported normalizer type: NFKC"},
      {DocSpec().with_normalizer(R"({"type":"Replace","pattern":{"String":" "},"content":"x"})"),
       "Unsupported normalizer type: Replace"},
      {DocSpec().with_normalizer(
           R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Strip"}]})"),
       "Unsupported normalizer type: Strip"},
      // Pre-tokenizers that would split differently from the recognised pattern.
      {DocSpec().with_pre(R"({"type":"ByteLevel","add_prefix_space":true})"),
       "Unsupported pre_tokenizer ByteLevel: add_prefix_space true"},
      {DocSpec().with_pre(kByteLevelNoRegex),
       "Unsupported pre_tokenizer ByteLevel: use_regex false without a Split regex"},
      {DocSpec().with_pre(sequence({split(kCl100k), R"({"type":"ByteLevel","use_regex":true})"})),
       "Unsupported pre_tokenizer ByteLevel with use_regex true beside a Split regex (expected "
       "use_regex false)"},
      {DocSpec().with_pre(sequence({split(kCl100k), R"({"type":"ByteLevel"})"})),
       "Unsupported pre_tokenizer ByteLevel with use_regex true beside a Split regex (expected "
       "use_regex false)"},
      {DocSpec().with_pre(sequence(
           {split(kCl100k), R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})"})),
       "Unsupported pre_tokenizer ByteLevel: add_prefix_space true"},
      {DocSpec().with_pre(sequence({split(kCl100k), kByteLevelNoRegex, kByteLevelNoRegex})),
       "Unsupported pre_tokenizer: ByteLevel given twice"},
      {DocSpec().with_pre(sequence({kByteLevelNoRegex, split(kCl100k)})),
       "Unsupported pre_tokenizer Split after ByteLevel"},
      {DocSpec().with_pre(split(kCl100k)),
       "Unsupported pre_tokenizer: Split regex without a ByteLevel step"},
      {DocSpec().with_pre(sequence(
           {R"({"type":"Digits","individual_digits":true})", split(kCl100k), kByteLevelNoRegex})),
       "Unsupported pre_tokenizer type in Sequence: Digits"},
      {DocSpec().with_pre(
           sequence({R"({"type":"Split","pattern":{"String":"x"},"behavior":"Isolated"})",
                     split(kCl100k), kByteLevelNoRegex})),
       R"(Unsupported pre_tokenizer Split with a String pattern: "x")"},
      {DocSpec().with_pre(sequence({split(kCl100k, "MergedWithPrevious"), kByteLevelNoRegex})),
       "Unsupported pre_tokenizer Split behavior: MergedWithPrevious with invert false (expected "
       "Isolated, or Removed with invert true)"},
      {DocSpec().with_pre(sequence({split(kCl100k, "Removed"), kByteLevelNoRegex})),
       "Unsupported pre_tokenizer Split behavior: Removed with invert false (expected Isolated, or "
       "Removed with invert true)"},
      {DocSpec().with_pre(
           sequence({split(kCl100k, "Isolated", R"(,"invert":true)"), kByteLevelNoRegex})),
       "Unsupported pre_tokenizer Split behavior: Isolated with invert true (expected Isolated, or "
       "Removed with invert true)"},
      {DocSpec().with_pre(
           sequence({split(kCjkDigits), split(kCjkRuns, "Removed", R"(,"invert":true)"),
                     split(kCjkWords), kByteLevelNoRegex})),
       "Unsupported pre_tokenizer Split behavior: Removed with invert true (expected Isolated with "
       "invert false)"},
      {DocSpec().with_pre(
           sequence({R"({"type":"Split","pattern":{"Regex":)" + json_string(kCl100k) +
                         R"(},"behavior":"Isolated","pretokenizers":[{"type":"Digits"}]})",
                     kByteLevelNoRegex})),
       "Unsupported pre_tokenizer: Split with nested pretokenizers"},
      {DocSpec().with_pre(R"({"type":"ByteLevel","pretokenizers":[{"type":"Digits"}]})"),
       "Unsupported pre_tokenizer: ByteLevel with nested pretokenizers"},
      {DocSpec().with_added(R"([{"id":300,"content":"<m>","lstrip":true}])"),
       R"(Unsupported added token: "<m>" (id 300) with lstrip true)"},
      {DocSpec().with_added(R"([[300,"<m>",false,true,true]])"),
       R"(Unsupported added token: "<m>" (id 300) with lstrip and rstrip true)"},
      // The first failing check is the one reported.
      {DocSpec()
           .with_vocab(R"("ab":257,"bc":256)")
           .with_merges(R"(["a b","b c"])")
           .with_model(R"(,"type":"X")"),
       "Unsupported model type: X (expected BPE)"},
      {DocSpec().with_normalizer(R"({"type":"Lowercase"})").with_byte_tokens(false),
       "Byte remapping failed: no single-byte vocab entry for byte 0x00"},
      {DocSpec().with_pre(R"({"type":"Metaspace"})").with_normalizer(R"({"type":"Lowercase"})"),
       "Unsupported pre_tokenizer type: Metaspace (no Split regex found)"},
  };
  // The whole rendered document is printed beside a mismatch.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.spec), c.expected) << make_doc(c.spec);
}

TEST(HfLoaderTest, MissingByteReportsTheLowestOne) {
  DocSpec spec = DocSpec().with_byte_tokens(false);
  // Every byte except 0x41 and 0x42 is present, and the lowest missing one is named.
  spec.extra_vocab = byte_members([](int b) { return b != 0x41 && b != 0x42; });
  EXPECT_EQ(refusal(spec), "Byte remapping failed: no single-byte vocab entry for byte 0x41");
  // The bytes that valid UTF-8 never holds may be missing.
  spec.extra_vocab = byte_members([](int b) { return b != 0xC0 && b != 0xC1 && b < 0xF5; });
  Tokenizer t = load_ok(spec);
  // 'A' is byte 0x41, which keeps its own value as its id.
  EXPECT_EQ(encode(t, "A"), std::vector<uint32_t>{'A'});
}

TEST(HfLoaderTest, VocabularyBytes) {
  // "Ġhello" and " hello" both stand for " hello"; "Ã©" is two bytes while the alphabet's "é"
  // is the one byte 0xE9; a string with a character outside the alphabet is its own UTF-8.
  Tokenizer t = load_ok(DocSpec().with_vocab(
      "\"\xc4\xa0hello\":300,\" hello\":301,\"\xc3\x83\xc2\xa9\":302,"
      "\"\xe2\x84\xa2x\":304,\"\xc4\xa0\xe2\x84\xa2\":305,\"\":306,\"gap\":310"));
  // Both spellings decode to the same bytes, so two ids share " hello".
  EXPECT_EQ(bytes_of(t, 300), " hello");
  EXPECT_EQ(bytes_of(t, 301), " hello");
  // Each character of "Ã©" is in the byte-level alphabet, so it decodes to the two bytes C3 A9
  // rather than to "é".
  EXPECT_EQ(bytes_of(t, 302), "\xc3\xa9");
  EXPECT_EQ(bytes_of(t, 0xE9), "\xe9");
  // "™" lies outside the alphabet, so the whole string is kept as its own UTF-8 bytes. The same
  // happens in 305, where even the "Ġ" before it stays undecoded.
  EXPECT_EQ(bytes_of(t, 304), "\xe2\x84\xa2x");
  EXPECT_EQ(bytes_of(t, 305), "\xc4\xa0\xe2\x84\xa2");
  EXPECT_EQ(bytes_of(t, 306), "");
  EXPECT_EQ(bytes_of(t, 307), "");  // ids no string holds stay empty
  // The size is one more than the highest id, 310, so the gaps at 303 and 307–309 become empty
  // entries.
  EXPECT_EQ(t.vocab->size(), 311u);
  EXPECT_EQ(bytes_of(t, '"'), "\"");
  EXPECT_EQ(bytes_of(t, '\\'), "\\");
  EXPECT_EQ(bytes_of(t, ' '), " ");
  EXPECT_EQ(bytes_of(t, 0xAD), "\xad");
  // With byte_tokens true each byte's id equals its value, so no remapping table is needed.
  EXPECT_FALSE(t.byte_remapping);  // every byte is its own id
  // Shared bytes: the encoder gives the highest id.
  EXPECT_EQ(*t.encoder->find(" hello"), 301u);
}

TEST(HfLoaderTest, SharedBytesResolveMergesToTheHighestId) {
  // A raw "™" (300) and its byte-level spelling "âĦ¢" (302), as some real vocabularies hold both;
  // merges resolve to the id the encoder gives, so encoding and merging agree.
  const std::string tm_raw = "\xe2\x84\xa2";
  const std::string tm_level = "\xc3\xa2\xc4\xa6\xc2\xa2";  // âĦ¢
  const std::string head = "\xc3\xa2\xc4\xa6";              // âĦ
  Tokenizer t = load_ok(DocSpec()
                            .with_vocab(json_string(tm_raw) + ":300," + json_string(head) +
                                        ":301," + json_string(tm_level) + ":302")
                            .with_merges("[" + json_string("\xc3\xa2 \xc4\xa6") + "," +
                                         json_string(head + " \xc2\xa2") + "]"));
  EXPECT_EQ(bytes_of(t, 300), tm_raw);
  EXPECT_EQ(bytes_of(t, 302), tm_raw);
  // The second merge joins "âĦ" (301) with "¢", a printable alphabet character whose id is its
  // byte value 0xA2, and gives 302.
  EXPECT_EQ(t.merge_map->at(pair_key(301, 0xA2)), 302u);
  // The encoder's id for the shared bytes is 302, the higher one, and merging reaches the same id.
  EXPECT_EQ(encode(t, tm_raw), std::vector<uint32_t>{302});
  EXPECT_EQ(encode(t, "a" + tm_raw + tm_raw + "b"), (std::vector<uint32_t>{'a', 302, 302, 'b'}));
}

TEST(HfLoaderTest, Merges) {
  // Merges with unresolvable parts and a repeated pair are dropped.
  Tokenizer t = load_ok(DocSpec()
                            .with_vocab(R"("ab":256,"abc":257,"cd":258,"xy":259)")
                            .with_merges(R"(["a b",["ab","c"],"q z","c d","c d","x yz"])"));
  // "q z" and "x yz" name parts not in the vocabulary, and the second "c d" repeats a pair. That
  // leaves three merges.
  EXPECT_EQ(t.merge_map->size(), 3u);
  EXPECT_EQ(t.merge_map->at(pair_key('a', 'b')), 256u);
  EXPECT_EQ(t.merge_map->at(pair_key(256, 'c')), 257u);
  EXPECT_EQ(t.merge_map->at(pair_key('c', 'd')), 258u);
  // After "a b" gives [256, c, d], the pair 256+c (rank 1) beats c+d (rank 3), so "abcd" ends as
  // 257 then 'd'. "xy" is in the vocabulary but no merge builds it, so " xy" stays as three single
  // bytes.
  EXPECT_EQ(encode(t, "abcd xy"), (std::vector<uint32_t>{257, 'd', ' ', 'x', 'y'}));
  // Equal merged ids in file order are accepted (two ways to make one token).
  Tokenizer same = load_ok(
      DocSpec().with_vocab(R"("aa":256,"aaa":257)").with_merges(R"(["a a","aa a","a aa"])"));
  // Both "aa a" and "a aa" give 257, and equal ids in file order do not break the sorted-by-id
  // rule.
  EXPECT_EQ(same.merge_map->size(), 3u);
}

TEST(HfLoaderTest, AddedTokens) {
  Tokenizer t = load_ok(DocSpec()
                            .with_vocab(R"("ab":256)")
                            .with_merges(R"(["a b"])")
                            .with_added("[{\"id\":400,\"content\":\"\xc4\xa0x\",\"special\":true},"
                                        "{\"id\":256,\"content\":\"<ab>\"},"
                                        "{\"id\":401,\"content\":\"\"},[402,\"<|e|>\"]]"));
  // The vocabulary grows to one past the highest added id, 402.
  EXPECT_EQ(t.vocab->size(), 403u);
  EXPECT_EQ(bytes_of(t, 400), "\xc4\xa0x");  // content as written, not byte-level decoded
  EXPECT_EQ(bytes_of(t, 256), "ab");         // a vocabulary id keeps its bytes
  EXPECT_EQ(bytes_of(t, 401), "");
  EXPECT_EQ(bytes_of(t, 402), "<|e|>");
  // Four tokens are given, but the empty content is dropped from matching, leaving three.
  EXPECT_EQ(t.added_tokens.size(), 3u);  // the empty content is not searched for
  // Added contents are matched on the raw text first: "<ab>" → 256 and "Ġx" → 400. The rest is
  // pretokenized and merged, so " ab" → ' ', 256.
  EXPECT_EQ(encode(t, "<ab>\xc4\xa0x ab<|e|>"), (std::vector<uint32_t>{256, 400, ' ', 256, 402}));
}

TEST(HfLoaderTest, PretokenizerKinds) {
  struct Case {
    std::string pre_tokenizer;
    FastPretokenizerKind kind;
  };
  const std::vector<Case> cases = {
      {"", FastPretokenizerKind::R50k},
      {R"({"type":"ByteLevel"})", FastPretokenizerKind::R50k},
      {R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":true})",
       FastPretokenizerKind::R50k},
      {sequence({split(kR50k), kByteLevelNoRegex}), FastPretokenizerKind::R50k},
      {sequence({split(kCl100k), kByteLevelNoRegex}), FastPretokenizerKind::Cl100k},
      {sequence({split(kCl100k, "Removed", R"(,"invert":true)"), kByteLevelNoRegex}),
       FastPretokenizerKind::Cl100k},
      {sequence({split(kCl100kShortNewline), kByteLevelNoRegex}), FastPretokenizerKind::Cl100k},
      {sequence({split(kCl100kPossessive), kByteLevelNoRegex}),
       FastPretokenizerKind::Cl100kSingleNewline},
      {sequence({split(kCl100kSingleDigit), kByteLevelNoRegex}),
       FastPretokenizerKind::Cl100kSingleDigit},
      {sequence({split(kCl100kMarks), kByteLevelNoRegex}), FastPretokenizerKind::Cl100kMarks},
      {sequence({split(kO200k), kByteLevelNoRegex}), FastPretokenizerKind::O200k},
      {sequence({split(kO200kSingleDigit), kByteLevelNoRegex}),
       FastPretokenizerKind::O200kSingleDigit},
      {sequence({split(kCjkDigits), split(kCjkRuns), split(kCjkWords), kByteLevelNoRegex}),
       FastPretokenizerKind::CjkSequence},
      // Nesting does not matter, nor does the array form of the records.
      {sequence({sequence({sequence({split(kO200k)})}), sequence({}), kByteLevelNoRegex}),
       FastPretokenizerKind::O200k},
      {R"(["Sequence",[["Split",[],{"Regex":)" + json_string(kCl100k) +
           R"(},null,null,null,null,"Isolated"],)" + kByteLevelNoRegex + "]]",
       FastPretokenizerKind::Cl100k},
  };
  for (const Case& c : cases) {
    // Each pre_tokenizer must load and map to its kind. The enum is compared as int so a mismatch
    // prints as a number.
    Tokenizer t = load_ok(DocSpec().with_pre(c.pre_tokenizer));
    EXPECT_EQ(int(t.pretokenizer_kind), int(c.kind)) << c.pre_tokenizer;
  }
  // The pattern texts themselves, by length in bytes.
  EXPECT_EQ(kR50k.size(), 71u);
  // The lengths pin each pattern constant, so an accidental edit to one of them fails here rather
  // than silently changing which kind it matches.
  EXPECT_EQ(kCl100kSingleDigit.size(), 110u);
  EXPECT_EQ(kCl100kShortNewline.size(), 114u);
  EXPECT_EQ(kCl100k.size(), 115u);
  EXPECT_EQ(kCl100kPossessive.size(), 118u);
  EXPECT_EQ(kCl100kMarks.size(), 122u);
  EXPECT_EQ(kO200kSingleDigit.size(), 211u);
  EXPECT_EQ(kO200k.size(), 274u);
  EXPECT_EQ(kCjkRuns.size(), 24u);
  EXPECT_EQ(kCjkWords.size(), 126u);
}

TEST(HfLoaderTest, Normalizer) {
  // Only an NFC step sets normalize_nfc. Sequences are searched through nesting and through the
  // array form, and an empty Sequence leaves it off.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {R"({"type":"NFC"})", true},
      {R"({"type":"Sequence","normalizers":[]})", false},
      {R"({"type":"Sequence","normalizers":[{"type":"NFC"}]})", true},
      {R"({"type":"Sequence","normalizers":[{"type":"Sequence"},["Sequence",[["NFC"]]]]})", true},
  };
  for (const auto& [normalizer, nfc] : cases) {
    Tokenizer t = load_ok(DocSpec().with_normalizer(normalizer));
    EXPECT_EQ(t.normalize_nfc, nfc) << normalizer;
  }
  // With no merges, the NFC result comes out as its two UTF-8 bytes' own ids.
  Tokenizer t = load_ok(DocSpec().with_normalizer(R"({"type":"NFC"})"));
  // "e" + combining acute composes to "é" before pretokenizing.
  EXPECT_EQ(encode(t, "e\xcc\x81"), (std::vector<uint32_t>{0xC3, 0xA9}));
}

TEST(HfLoaderTest, IgnoreMerges) {
  // "xyz" is a vocabulary entry that the merges never build; so is an 18-byte run of q, longer
  // than the cache keys.
  const std::string long_word(18, 'q');
  // The only merge is "y z", so "xy", "xyz" and the 18-q word exist in the vocabulary but are
  // never built by merging.
  DocSpec spec =
      DocSpec()
          .with_vocab(R"("xy":256,"xyz":257,"yz":258,)" + json_string(long_word) + ":259")
          .with_merges(R"(["y z"])");
  Tokenizer plain = load_ok(spec);
  EXPECT_FALSE(plain.ignore_merges);
  // Without ignore_merges "xyz" is merged piece by piece: y+z → 258, leaving 'x' in front.
  EXPECT_EQ(encode(plain, "xyz"), (std::vector<uint32_t>{'x', 258}));
  // Each q stays its own id, since no merge joins them.
  EXPECT_EQ(encode(plain, long_word).size(), 18u);

  spec.model_extra = R"(,"ignore_merges":true)";
  Tokenizer t = load_ok(spec);
  EXPECT_TRUE(t.ignore_merges);
  // With ignore_merges, a pretokenized piece found whole in the vocabulary takes that id directly,
  // without merging.
  EXPECT_EQ(encode(t, "xyz"), std::vector<uint32_t>{257});
  EXPECT_EQ(encode(t, "xy"), std::vector<uint32_t>{256});
  // The 18-byte piece is looked up whole even though it is longer than the cache keys.
  EXPECT_EQ(encode(t, long_word), std::vector<uint32_t>{259});
  // "xyzz" is not in the vocabulary, so it falls back to merging.
  EXPECT_EQ(encode(t, "xyzz"), (std::vector<uint32_t>{'x', 258, 'z'}));
  // A fork sees the same entries.
  Tokenizer fork = fork_for_worker(t);
  // " xy" with its leading space is not a vocabulary entry, so it merges byte by byte, while "xyz"
  // still takes its whole-piece id.
  EXPECT_EQ(encode(fork, "xyz xy"), (std::vector<uint32_t>{257, ' ', 'x', 'y'}));
}

TEST(HfLoaderTest, RealFiles) {
  struct Case {
    const char* file;
    // The flags print as 0 or 1, since std::to_string of a bool gives its integer value.
    std::string outcome;  // "kind N nfc B ignore_merges B" or the refusal
  };
  const std::vector<Case> cases = {
      {"hf/gpt2_tokenizer.json", "kind 0 nfc 0 ignore_merges 0"},
      {"hf/cohere_tokenizer.json", "kind 0 nfc 1 ignore_merges 0"},
      {"hf/phi2_tokenizer.json", "kind 0 nfc 0 ignore_merges 0"},
      {"hf/whisper_large_v3_tokenizer.json", "kind 0 nfc 0 ignore_merges 0"},
      {"hf/gpt35turbo_full_tokenizer.json", "kind 4 nfc 0 ignore_merges 0"},
      {"hf/llama3_full_tokenizer.json", "kind 4 nfc 0 ignore_merges 1"},
      {"hf/qwen3_full_tokenizer.json", "kind 2 nfc 1 ignore_merges 0"},
      {"hf/gpt4o_full_tokenizer.json", "kind 6 nfc 0 ignore_merges 0"},
      {"hf/gptoss_full_tokenizer.json.xz", "kind 6 nfc 0 ignore_merges 1"},
      {"hf/deepseek_v3_full_tokenizer.json", "kind 5 nfc 0 ignore_merges 0"},
      {"hf/claude_legacy_tokenizer.json", "Unsupported normalizer type: NFKC"},
      {"hf/roberta_base_tokenizer.json",
       R"(Unsupported merge order: ["Ġ", "a"] gives id 10 after an earlier merge gave id 326 )"
       "(expected merges sorted by the id they give)"},
      {"hf/falcon_7b_tokenizer.json",
       "Byte remapping failed: no single-byte vocab entry for byte 0x03"},
      {"hf/llama2_7b_chat_tokenizer.json",
       "byte_fallback tokenizers should use load_hf_sentencepiece instead"},
  };
  for (const Case& c : cases) {
    // text comes from the data file named by the case. The macro's name says the case is skipped
    // when that file is absent.
    VORNALITH_DATA_OR_SKIP(text, c.file);
    // A document that reads but is refused gives its message as the outcome, so successes and
    // refusals share one table.
    Result<Tokenizer> t = load_hf_bpe(parse(text));
    std::string outcome;
    if (t) {
      const Tokenizer& tok = t.value();
      outcome = "kind " + std::to_string(int(tok.pretokenizer_kind)) + " nfc " +
                std::to_string(tok.normalize_nfc) + " ignore_merges " +
                std::to_string(tok.ignore_merges);
    } else {
      outcome = t.error().message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.file;
  }
}

}  // namespace
}  // namespace vornalith
