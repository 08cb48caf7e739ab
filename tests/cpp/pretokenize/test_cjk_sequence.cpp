// Kind 5 (CJK sequence): the one-pass matcher against the `regex` module running the three
// splits, and the chunk fill with both hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/kind_checks.h"

namespace vornalith {
namespace {

using namespace vornalith::testing;
using Checks = KindChecks<CjkSequence>;

// The kind number handed to every piece and oracle check in this file; the fill tests below reach
// the same matcher through cjk_sequence_fill and CjkSequenceIter instead.
constexpr int kKind = 5;

// Random text with more of what kind 5 tells apart: ideographs and kana around the edges of their
// ranges (marks, symbols and unassigned code points among them), digits of every width next to
// them, ASCII punctuation before letters, and other characters before letters.
std::string random_cjk_text(std::mt19937_64& rng, size_t size) {
  // Closed code point ranges. A pick takes one pair and draws each code point of its run uniformly
  // from first to last inclusive, so a pair whose first equals its last, such as {0x200B, 0x200B},
  // always yields that one code point.
  static const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x4E00, 0x4E10}, {0x9F9A, 0x9FB0}, {0x3038, 0x3048}, {0x308E, 0x30A2}, {0x30F6, 0x3105},
      {0xFF10, 0xFF19}, {0x30, 0x39},     {0x21, 0x2F},     {0x41, 0x5A},     {0x0, 0x8},
      {0x300, 0x302},   {0x3000, 0x3003}, {0x200B, 0x200B}, {0xB2, 0xB3},     {0x660, 0x662}};
  std::string s;
  // The size is only checked between steps, so the result can overshoot: a last step may add up to
  // four code points or up to eight characters of random_unicode_text. Callers that need an exact
  // byte count cut the text afterwards, as the fill test does with utf8_prefix.
  while (s.size() < size) {
    // About one step in three appends 1 to 8 characters from the general generator, so the
    // targeted ranges also sit next to arbitrary text and not only next to each other.
    if (rng() % 3 == 0) {
      s += random_unicode_text(rng, 1 + rng() % 8);
      continue;
    }
    const auto& [first, last] = ranges[rng() % std::size(ranges)];
    // Runs of 1 to 4 code points let one class repeat, so both grouping within a piece and
    // splitting at a class change occur.
    const size_t run = 1 + rng() % 4;
    // The modulus is the range width. For example, {0x30, 0x39} gives last - first + 1 = 10
    // choices, so the code point is 0x30 plus 0 to 9 and never leaves the pair's bounds.
    for (size_t i = 0; i < run; ++i) append_utf8(s, first + uint32_t(rng() % (last - first + 1)));
  }
  return s;
}

TEST(CjkSequenceScalar, Cases) {
  const std::string tokyo = "\xe6\x9d\xb1\xe4\xba\xac", year = "\xe5\xb9\xb4";
  const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac", hi = "\xe6\x97\xa5", hon = "\xe6\x9c\xac";
  const std::string a_kana = "\xe3\x82\xa2", i_kana = "\xe3\x82\xa4", ka = "\xe3\x82\xab";
  const std::string middle_dot = "\xe3\x83\xbb", voicing = "\xe3\x82\x99";
  const std::string last_ideograph = "\xe9\xbe\xa5", after_ideographs = "\xe9\xbe\xa6";
  const std::string ideographic_space = "\xe3\x80\x80", acute = "\xcc\x81";
  const std::string e_acute = "\xc3\xa9";
  // Each case pairs an input with the pieces the scalar matcher must produce, in order. Several
  // inputs differ only in what follows a prefix. For example, ideographic_space before nihon is
  // its own piece, while before "abc" it joins the letters. This pins each rule's edge from both
  // sides.
  const std::vector<PieceCase> cases = {
      // Numbers in groups of up to three, never part of a piece.
      {"1234567", {"123", "456", "7"}},
      {tokyo + "2024" + year, {tokyo, "202", "4", year}},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
       {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", "\xef\xbc\x94"}},
      {"\xc2\xb2\xc2\xb3", {"\xc2\xb2\xc2\xb3"}},
      {"3.14", {"3", ".", "14"}},
      {"5abc", {"5", "abc"}},
      {"$100", {"$", "100"}},
      {"1" + acute, {"1", acute}},
      // Ideographs and kana.
      {nihon + "\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",
       {nihon + "\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"}},
      {a_kana + middle_dot + i_kana, {a_kana, middle_dot, i_kana}},
      {ka + voicing, {ka + voicing}},
      {"a" + voicing, {"a", voicing}},
      {last_ideograph + after_ideographs, {last_ideograph, after_ideographs}},
      {"a" + after_ideographs, {"a" + after_ideographs}},
      {"abc" + nihon + "def", {"abc", nihon, "def"}},
      {" " + nihon, {" ", nihon}},
      {hi + " " + hon, {hi, " ", hon}},
      {ideographic_space + nihon, {ideographic_space, nihon}},
      {ideographic_space + "abc", {ideographic_space + "abc"}},
      {middle_dot + "\n", {middle_dot, "\n"}},
      {"\xe3\x81\x80" + ka, {"\xe3\x81\x80" + ka}},  // U+3040 (unassigned) before kana
      {"\xe3\x82\x97\xe3\x82\x98" + middle_dot, {"\xe3\x82\x97\xe3\x82\x98", middle_dot}},
      {"\xe3\x82\x9b\xe3\x82\x9c" + ka, {"\xe3\x82\x9b\xe3\x82\x9c", ka}},
      // Whitespace.
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"x  \n\n  y", {"x", "  \n\n", " ", " y"}},
      {" \r\n ", {" \r\n", " "}},
      {"a \n", {"a", " \n"}},
      {"\t\tb", {"\t", "\tb"}},
      {"a  ", {"a", "  "}},
      {"a  1", {"a", "  ", "1"}},
      {"a  " + hi, {"a", "  ", hi}},
      {"a  b", {"a", " ", " b"}},
      {"ab  " + ideographic_space + ideographic_space + "cd",
       {"ab", "  " + ideographic_space, ideographic_space + "cd"}},
      {"a  !", {"a", " ", " !"}},
      {"a\t\t!", {"a", "\t", "\t", "!"}},
      {"!\n\t\n x", {"!\n", "\t\n", " x"}},
      // Punctuation, prefixes and letters.
      {"'abc don't", {"'abc", " don", "'t"}},
      {"'" + e_acute + "t" + e_acute, {"'", e_acute + "t" + e_acute}},
      {"'abc" + e_acute, {"'abc", e_acute}},
      {"...abc", {"...", "abc"}},
      {"!!\n\nx", {"!!\n\n", "x"}},
      {" $x", {" $", "x"}},
      {"Hello, World!", {"Hello", ",", " World", "!"}},
      {" " + acute + "x", {" " + acute + "x"}},
      {acute + "abc", {acute + "abc"}},
      {"\u00bfabc", {"\u00bf", "abc"}},
      {"$\xe2\x82\xac!", {"$\xe2\x82\xac!"}},
      // Other characters.
      {std::string("\0\1abc", 5), {std::string("\0", 1), "\1abc"}},
      {std::string("a\0\0", 3), {"a", std::string("\0\0", 2)}},
      {"\xe2\x80\x8b", {"\xe2\x80\x8b"}},
      {"\x1c\x1d!", {"\x1c\x1d", "!"}},
      {"\x1c \x1d", {"\x1c", " ", "\x1d"}},
      {"\x1c" + acute, {"\x1c" + acute}},
      // A sequence cut off by the end of the text is one other character.
      {"ab\xe6\x96", {"ab", "\xe6\x96"}},
  };
  Checks::expect_piece_cases(cases, kKind);
}

// The oracle over random text and over the lines and whole texts of a sample of the corpora
// (tools/check_pretokens.py compares all of them).
TEST(CjkSequenceScalar, RegexOracle) {
  ORACLE_OR_SKIP();
  // A fixed seed makes the random texts, and so any reported failure, the same on every run.
  auto rng = make_rng(51);
  std::vector<std::string> texts;
  for (int round = 0; round < 200; ++round) {
    // 200 short texts, each taken from random_cjk_text or random_unicode_text with equal odds,
    // with a target of 1 to 400 bytes.
    texts.push_back(rng() % 2 ? random_cjk_text(rng, 1 + rng() % 400)
                              : random_unicode_text(rng, 1 + rng() % 400));
  }
  // Four long texts per generator add runs at lengths the short texts cannot reach. 30000 is a
  // target that the last generator step may overshoot.
  for (int round = 0; round < 4; ++round) texts.push_back(random_cjk_text(rng, 30000));
  for (int round = 0; round < 4; ++round) texts.push_back(random_unicode_text(rng, 30000));
  Checks::expect_oracle_agrees(kKind, "random text", texts);
  for (const char* name : {"text/mixed_multilingual_sample.txt", "text/ja_gsd_sentences_ud.txt",
                           "text/zh_gsd_sentences_ud.txt", "text/ar_pud_sentences_ud.txt",
                           "text/th_pud_sentences_ud.txt.xz"}) {
    VORNALITH_DATA_OR_SKIP(text, name);
    // Each line is checked alone and then the whole text once more, so both pieces inside a line
    // and pieces spanning line ends are compared against the oracle.
    std::vector<std::string> docs = lines_of(text);
    docs.push_back(text);
    Checks::expect_oracle_agrees(kKind, name, docs);
  }
}

// ---------------------------------------------------------------------------------------------
// The fill.

template <KeyHash H>
FillRun run_cjk_fill(const ExactText& t) {
  // Binds the fill to one hash at compile time, so each hash's instantiation runs on its own.
  return run_chunk_fill(t, cjk_sequence_fill<H>);
}

// Both hashes write well-formed records of the scalar matcher's pretokens, alike but for the
// hash; the encode loop's entry point writes those of the processor's hash.
void expect_fills_match_scalar(const std::string& name, std::string_view s) {
  const ExactText t(s);
  // The multiply hash runs on every machine, so its run is the baseline that the CRC run is
  // compared with.
  const FillRun multiply = run_cjk_fill<KeyHash::Multiply>(t);
  expect_well_formed(multiply, t, KeyHash::Multiply, name + ", multiply hash");
  // The record ends must equal the scalar matcher's ends exactly, which checks both where pieces
  // break and that no piece is lost or added.
  ASSERT_EQ(record_ends(multiply, t), Checks::scalar_ends(t)) << name;
  // CRC-32C needs SSE4.2, so on machines without it only the multiply path is checked.
  if (has_sse42()) {
    const FillRun crc = run_cjk_fill<KeyHash::Crc32c>(t);
    expect_well_formed(crc, t, KeyHash::Crc32c, name + ", CRC-32C");
    ASSERT_EQ(crc.records.size(), multiply.records.size()) << name;
    // Records are compared on start and key only; the hash is left out because each run fills it
    // with its own hash function.
    for (size_t i = 0; i < crc.records.size(); ++i) {
      ASSERT_TRUE(crc.records[i].start == multiply.records[i].start &&
                  crc.records[i].key_lo == multiply.records[i].key_lo &&
                  crc.records[i].key_hi == multiply.records[i].key_hi)
          << name << ", record " << i;
    }
  }
  // process_key_hash picks the hash for this process. The expectation below ties it to has_sse42,
  // so the entry point must use CRC-32C exactly when SSE4.2 is present and the multiply hash
  // otherwise.
  const FillRun entry = run_chunk_fill(t, chunk_fill_cjk_sequence(process_key_hash()));
  expect_well_formed(entry, t, has_sse42() ? KeyHash::Crc32c : KeyHash::Multiply,
                     name + ", entry point");
}

TEST(CjkSequenceFill, CorporaAndRandomText) {
  auto rng = make_rng(52);
  // Sizes 15, 16 and 17 straddle a 16-byte width. Adding round gives four lengths per size; for
  // example, size 16 tries 16 to 19.
  for (size_t size : {0, 1, 15, 16, 17, 100, 5000, 100000}) {
    for (int round = 0; round < 4; ++round) {
      // The generator can overshoot, so the text is cut back to at most size + round bytes. The
      // failure name reports the size that was actually produced.
      const std::string text = utf8_prefix(
          round % 2 ? random_cjk_text(rng, size + round) : random_unicode_text(rng, size + round),
          size + round);
      expect_fills_match_scalar("random text of " + std::to_string(text.size()), text);
    }
  }
  for (const char* name : {"text/ja_gsd_sentences_ud.txt", "text/zh_gsd_sentences_ud.txt",
                           "text/mixed_multilingual_sample.txt"}) {
    // When load_data returns nothing, that corpus is skipped without failing the test.
    if (const auto text = load_data(name)) expect_fills_match_scalar(name, *text);
  }
}

TEST(CjkSequenceFill, InvalidBytesAreCoveredOnce) {
  auto rng = make_rng(53);
  // Inputs made only of continuation bytes, of lead bytes with no continuation, and short texts
  // that end inside a multi-byte sequence.
  std::vector<std::string> texts = {std::string(100000, '\x80'),
                                    std::string(3000, '\xe3') + std::string(3000, '\xf0'),
                                    "\xe4\xb8", "\xf0\x9f\x98", "a\xe3\x81"};
  for (size_t size : {1, 2, 3, 64, 200, 5000, 100000}) {
    for (int round = 0; round < 4; ++round) texts.push_back(random_bytes(rng, size));
  }
  for (const std::string& s : texts) {
    const ExactText t(s);
    // The ternary is needed because the hash is a template argument fixed at compile time, while h
    // is only known at run time.
    for (KeyHash h : supported_hashes()) {
      const FillRun run = h == KeyHash::Crc32c ? run_cjk_fill<KeyHash::Crc32c>(t)
                                               : run_cjk_fill<KeyHash::Multiply>(t);
      expect_well_formed(run, t, h, "random bytes of " + std::to_string(s.size()));
    }
  }
}

TEST(CjkSequenceFill, ChunksKeysAndHashes) {
  // Exactly 256 pretokens, then 257.
  std::string words;
  // Builds "w" followed by 255 copies of " w", each a separate pretoken, giving exactly 256
  // records.
  for (int i = 0; i < 256; ++i) words += i == 0 ? "w" : " w";
  // counts lists the records written by each fill call. The expectations show the run stops after
  // the first call that writes fewer than a full chunk: 256 pretokens give {256, 0}, one more
  // gives {256, 1}, and the empty text gives {0}.
  for (const auto& [text, counts] : {std::pair{words, std::vector<size_t>{256, 0}},
                                     std::pair{words + "!", std::vector<size_t>{256, 1}},
                                     std::pair{std::string(), std::vector<size_t>{0}}}) {
    const ExactText t(text);
    EXPECT_EQ(run_cjk_fill<KeyHash::Multiply>(t).counts, counts) << text.size();
  }

  const ExactText abc("abc");
  PretokenRecord records[kPretokenBufferRecords];
  // A fresh iterator at position 0. The same iterator is reused afterwards to check what a second
  // call does at the end.
  FastPretokenIter it = make_pretoken_iter(0, false);
  ASSERT_EQ(
      fill_once(cjk_sequence_fill<KeyHash::Multiply>, abc, it, records),
      1u);
  EXPECT_EQ(records[0].key_lo, 0x636261u);
  // The top byte of key_hi is the pretoken length, here 3; the checks on records[2] and records[3]
  // below show the same for lengths 1 and 15.
  EXPECT_EQ(records[0].key_hi, 0x0300000000000000u);
  EXPECT_EQ(records[0].hash, 0x814A15F1BB921804u);
  EXPECT_EQ(records[0].start, abc.data());
  // After the one record, the iterator has moved past the whole text, to byte 3.
  EXPECT_EQ(it.pos, 3u);
  EXPECT_EQ(
      fill_once(cjk_sequence_fill<KeyHash::Multiply>, abc, it, records), 0u)
      << "an exhausted text";
  // An exhausted fill writes no record and leaves pos unchanged at the text end.
  EXPECT_EQ(it.pos, 3u);
  if (has_sse42()) {
    // The iterator is at the end, so it is reset before the CRC fill runs on the same text.
    it = make_pretoken_iter(0, false);
    ASSERT_EQ(
        fill_once(cjk_sequence_fill<KeyHash::Crc32c>, abc, it, records),
        1u);
    // With CRC-32C this hash fits in 32 bits, unlike the multiply hash of the same key.
    EXPECT_EQ(records[0].hash, 0x11784B0Au);
  }

  // Pretokens of 15 and 16 bytes at the end of the text and inside it.
  const std::string fifteen(15, 'x'), sixteen(16, 'y');
  // The pieces are: 15 x's; a space with 16 y's (17 bytes); "1", since the digit breaks from the
  // letters; and 15 x's that end the text.
  const ExactText t(fifteen + " " + sixteen + "1" + fifteen);
  it = make_pretoken_iter(0, false);
  ASSERT_EQ(fill_once(cjk_sequence_fill<KeyHash::Multiply>, t, it, records),
            4u);
  EXPECT_EQ(records[1].key_lo | records[1].key_hi, 0u) << "\" yyy...\" has 17 bytes";
  // For this 17-byte pretoken the key stays zero and the hash field holds its length, 17.
  EXPECT_EQ(records[1].hash, 17u);
  EXPECT_EQ(records[2].key_hi >> 56, 1u);
  EXPECT_EQ(records[3].key_hi >> 56, 15u);
  // Records 0 and 3 hold the same 15 bytes, one followed by more text and one at the text end, so
  // their equal keys show the key does not depend on what follows.
  EXPECT_EQ(records[3].key_lo, records[0].key_lo);
  EXPECT_EQ(records[3].key_hi, records[0].key_hi);
}

TEST(CjkSequenceIterator, GivesTheScalarPretokens) {
  auto rng = make_rng(54);
  const std::string s = random_unicode_text(rng, 20000);
  const ExactText t(s);
  // The iterator starts at byte 0 of the text.
  CjkSequenceIter it{t.data(), t.size(), 0};
  std::vector<uint64_t> ends;
  PretokenSpan span;
  // Each span must begin where the previous one ended, the first at 0, so any gap or overlap
  // fails.
  for (uint64_t at = 0; next_pretoken(it, span); at = span.end) {
    ASSERT_EQ(span.start, at);
    ends.push_back(span.end);
  }
  EXPECT_EQ(ends, Checks::scalar_ends(t));
  // After the last pretoken, pos sits at the text end, and a further call returns false without
  // moving it.
  EXPECT_EQ(it.pos, t.size());
  EXPECT_FALSE(next_pretoken(it, span));
  EXPECT_EQ(it.pos, t.size());
}

}  // namespace
}  // namespace vornalith
