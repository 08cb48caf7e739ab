/*
 * Checks how source paths are classified and how spans are split into documents and into pieces,
 * using fixed cases and randomised cross-checks. The `documents` helper copies whatever
 * for_each_document hands to its callback into strings. The piece tests reuse it to confirm that
 * cutting a span into ranges never changes the documents it yields. The random tests draw from
 * small alphabets so that needle and separator candidates overlap often. They compare against
 * std::string::find, or against the documents of the whole span.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "input/file_source.h"
#include "input/mod.h"
#include "test_support.h"

namespace vornalith {
namespace {

// The result points into the viewed string's storage, so it stays valid only while that string
// lives.
const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An absent separator and an empty one are separate inputs; the DocumentRule tests check that both
// make the whole span a single document.
SourceKind text_kind(std::optional<std::string> separator) {
  return SourceKind{SourceKind::Text{std::move(separator)}};
}
// A JSON-lines kind that reads the member named "text" from each line's object.
SourceKind jsonl_kind() { return SourceKind{SourceKind::Jsonl{"text"}}; }

// The cases fix these rules. Suffixes match case-sensitively. An unknown compression suffix such
// as ".bz2" also hides a ".jsonl" before it. Only the last suffix sets the compression, so
// "a.gz.zst" is Zstd. Trailing slashes and "." components are ignored but ".." is not. A suffix on
// a parent directory ("jsonl.gz/plain") does not count.
TEST(ClassifySourcePath, Names) {
  struct Case {
    std::string_view path;
    bool jsonl;
    Compression compression;
  };
  const Case cases[] = {
      {"data.jsonl", true, Compression::None},
      {"data.jsonl.gz", true, Compression::Gzip},
      {"data.jsonl.zst", true, Compression::Zstd},
      {"data.jsonl.zstd", true, Compression::Zstd},
      {"data.txt.gz", false, Compression::Gzip},
      {"data.zst", false, Compression::Zstd},
      {"data.JSONL", false, Compression::None},
      {"data.jsonl.bz2", false, Compression::None},
      {"data.GZ", false, Compression::None},
      {"a.gz.zst", false, Compression::Zstd},
      {".jsonl", true, Compression::None},
      {"dir/x.jsonl/", true, Compression::None},
      {"dir/x.jsonl/./", true, Compression::None},
      {"x.jsonl/..", false, Compression::None},
      {"/", false, Compression::None},
      {"", false, Compression::None},
      {"jsonl.gz/plain", false, Compression::None},
      // Only the suffix bytes count: a name that is not UTF-8 keeps its compression.
      {"\xff\xfe.jsonl.gz", true, Compression::Gzip},
      {"dir\xff/x.txt.zst", false, Compression::Zstd},
  };
  for (const Case& c : cases) {
    // Both fields are checked for every path, and the path is printed on failure to name the case.
    const PathClass got = classify_source_path(c.path);
    EXPECT_EQ(got.is_json_lines, c.jsonl) << c.path;
    EXPECT_EQ(got.compression, c.compression) << c.path;
  }
}

// ---- Documents ---------------------------------------------------------------------------------

std::vector<std::string> documents(std::string_view span, const SourceKind& kind) {
  // Each document is copied into an owned string, so the returned list does not depend on the
  // span's storage.
  std::vector<std::string> out;
  const auto failure = for_each_document(bytes(span), span.size(), kind,
                                         [&](const uint8_t* d, size_t n) {
                                           out.emplace_back(reinterpret_cast<const char*>(d), n);
                                         });
  // No check argument is passed, so any failure marks the test failed; what was collected is still
  // returned.
  EXPECT_FALSE(failure);
  return out;
}

using Docs = std::vector<std::string>;

// The finder against std::string::find, on texts where candidates abound (few letters), long
// enough for the block loop and for the hand-over to memmem.
TEST(SubstringFinder, FindsTheLeftmostOccurrence) {
  auto rng = testing::make_rng(3);
  for (int round = 0; round < 3000; ++round) {
    // Rounds cycle through three alphabets: two letters, four characters with a line feed, and a
    // single letter where every position is a candidate match.
    const std::string alphabet = round % 3 == 0 ? "ab" : (round % 3 == 1 ? "abc\n" : "a");
    // Lengths run from 0 to 599, so empty texts occur as well as texts long enough for the block
    // loop.
    std::string text(rng() % 600, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 12, ' ');
    for (char& c : needle) c = alphabet[rng() % alphabet.size()];
    // Every fifth round with a text over 40 bytes takes the needle from the text itself: it starts
    // within the first 20 bytes and is 2 to 20 bytes long, so at least one occurrence exists.
    if (round % 5 == 0 && text.size() > 40) needle = text.substr(rng() % 20, 2 + rng() % 19);
    const SubstringFinder finder(needle);
    // from runs from 0 to the text's size inclusive, so a search starting at the very end is
    // covered.
    const size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
    const size_t want = text.find(needle, from);
    // The finder reports "not found" as the text length rather than npos, so npos from
    // std::string::find is mapped to text.size().
    ASSERT_EQ(finder.find(bytes(text), text.size(), from),
              want == std::string::npos ? text.size() : want)
        << "needle '" << needle << "' from " << from << " in '" << text << "'";
  }
}

// Empty pieces are dropped. "ab" alone gives nothing, and a leading or doubled separator adds no
// document. A trailing partial separator, as in "c<", stays in the last document.
TEST(SeparatorSplit, Cases) {
  EXPECT_EQ(documents("abxab", text_kind("ab")), Docs{"x"});
  EXPECT_EQ(documents("ab", text_kind("ab")), Docs{});
  EXPECT_EQ(documents("x", text_kind("ab")), Docs{"x"});
  EXPECT_EQ(documents("", text_kind("ab")), Docs{});
  EXPECT_EQ(documents("aaa", text_kind("aa")), Docs{"a"}) << "left to right, without overlap";
  // Trace: the leading pair is cut and the third line feed starts "\nx". Of the five line feeds
  // after x, two pairs are cut with an empty piece between them, and the fifth begins "\ny\n".
  EXPECT_EQ(documents("\n\n\nx\n\n\n\n\ny\n", text_kind("\n\n")), (Docs{"\nx", "\ny\n"}));
  EXPECT_EQ(documents("a<s>b<s><s>c<", text_kind("<s>")), (Docs{"a", "b", "c<"}));
}

TEST(DocumentRule, WholeSpans) {
  // Without a separator, absent or empty, the whole span is one document even when the span is
  // empty; an empty JSON-lines span has no documents.
  EXPECT_EQ(documents("", text_kind(std::nullopt)), Docs{""});
  EXPECT_EQ(documents("", text_kind("")), Docs{""});
  EXPECT_EQ(documents("a\n\nb", text_kind(std::nullopt)), Docs{"a\n\nb"});
  EXPECT_EQ(documents("a\n\nb", text_kind("")), Docs{"a\n\nb"});
  EXPECT_EQ(documents("", jsonl_kind()), Docs{});
}

// With the UTF-8 check the walk hands on the text documents before the first that is not UTF-8
// and stops there, pointing at its first ill-formed sequence; without it every document passes.
// JSON strings are valid whatever the check (the parser refuses what is not).
TEST(DocumentRule, Utf8Check) {
  struct Bad {
    size_t at;         // offset of the ill-formed sequence in the span
    size_t error_len;  // 0: the document ends inside a sequence
  };
  struct Case {
    std::string_view span;
    SourceKind kind;
    Docs checked;  // the documents handed on with the check
    std::optional<Bad> bad;
  };
  // First case: the documents are "ok", "caf" plus two bytes, and "x\xffy". The 0xff byte sits at
  // offset 10 (o, k, |, c, a, f, two bytes, |, x), so the walk stops there and never reaches
  // "\xfe". In the second case the document "ab\xe2\x82" ends inside a sequence that begins at
  // offset 5.
  const Case cases[] = {
      {"ok|caf\xc3\xa9|x\xffy|\xfe", text_kind("|"), {"ok", "caf\xc3\xa9"}, Bad{10, 1}},
      {"ok|ab\xe2\x82|z", text_kind("|"), {"ok"}, Bad{5, 0}},
      {"a\xed\xa0\x80", text_kind(std::nullopt), {}, Bad{1, 1}},  // a surrogate
      {"a\xf0\x9f\x98", text_kind(""), {}, Bad{1, 0}},
      // A separator that is not UTF-8 itself may leave valid pieces.
      {"one \xff two", text_kind(" \xff "), {"one", "two"}, std::nullopt},
      {"{\"text\": \"\\ud83d\\ude00\"}\n", jsonl_kind(), {"\xf0\x9f\x98\x80"}, std::nullopt},
  };
  // Runs one case with the given check and collects into got; the returned value is the failure,
  // if any.
  auto walk = [](const Case& c, DocumentCheck check, Docs& got) {
    return for_each_document(
        bytes(c.span), c.span.size(), c.kind,
        [&](const uint8_t* d, size_t n) { got.emplace_back(reinterpret_cast<const char*>(d), n); },
        check);
  };
  for (const Case& c : cases) {
    Docs all;
    // Without the check nothing may fail, and `all` receives every document; it is the baseline
    // for the comparisons below.
    EXPECT_FALSE(walk(c, DocumentCheck::None, all)) << c.span;
    Docs checked;
    const std::optional<DocumentFailure> failure = walk(c, DocumentCheck::Utf8, checked);
    EXPECT_EQ(checked, c.checked) << c.span;
    if (!c.bad) {
      EXPECT_FALSE(failure) << c.span;
      EXPECT_EQ(checked, all) << c.span;
      continue;
    }
    // A failing case must have stopped early, handing on fewer documents with the check than
    // without it.
    EXPECT_GT(all.size(), checked.size()) << c.span;
    ASSERT_TRUE(failure && std::holds_alternative<Utf8Failure>(*failure)) << c.span;
    // `at` is a pointer into the span, so the expected offset is added to the span's start.
    EXPECT_EQ(std::get<Utf8Failure>(*failure).at, bytes(c.span) + c.bad->at) << c.span;
    EXPECT_EQ(std::get<Utf8Failure>(*failure).error_len, c.bad->error_len) << c.span;
  }
}

// ---- Pieces ------------------------------------------------------------------------------------

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Reduces each PieceRange to a (start, end) pair so that cases compare against a brace list.
Ranges pieces(std::string_view span, const SourceKind& kind, size_t min) {
  Ranges out;
  for (const PieceRange& r : split_at_document_boundaries(bytes(span), span.size(), kind, min)) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

TEST(SplitAtDocumentBoundaries, Cases) {
  constexpr size_t MiB = 1 << 20;
  // An empty span still yields one empty range, so there is always at least one piece.
  EXPECT_EQ(pieces("", jsonl_kind(), 4), (Ranges{{0, 0}}));
  EXPECT_EQ(pieces("", text_kind("x"), 4), (Ranges{{0, 0}}));
  // Without a separator the span cannot be divided: even a minimum of 1 gives a single range.
  EXPECT_EQ(pieces("aaaa bbbb", text_kind(std::nullopt), 1), (Ranges{{0, 9}}));
  EXPECT_EQ(pieces("aaaa bbbb", text_kind(""), 1), (Ranges{{0, 9}}));
  // A span shorter than the minimum is one piece, whatever the kind.
  for (const SourceKind& kind : {jsonl_kind(), text_kind("\n"), text_kind(std::nullopt)}) {
    EXPECT_EQ(pieces("a\nb\nc\n", kind, MiB), (Ranges{{0, 6}}));
  }
  // A span ending with the separator: no empty range after the last cut.
  EXPECT_EQ(pieces("ab|cd|", text_kind("|"), 3), (Ranges{{0, 5}}));
  // With minimum 1 the first cut falls at the first separator. That range ends before it (0, 2)
  // and the next starts after it (3, 5). The trailing separator is left out and adds no range.
  EXPECT_EQ(pieces("ab|cd|", text_kind("|"), 1), (Ranges{{0, 2}, {3, 5}}));
  // JSON-lines ranges keep their line feeds and meet end to start.
  EXPECT_EQ(pieces("a\nbb\nccc\n", jsonl_kind(), 1), (Ranges{{0, 2}, {2, 5}, {5, 9}}));
  // Both JSON-lines cases fit a cut after the first line feed at or past start plus the minimum.
  // With minimum 2 the search starts at offset 2 and finds the line feed at 4, giving 5; it then
  // starts at 7 and finds the one at 8, giving 9.
  EXPECT_EQ(pieces("a\nbb\nccc\n", jsonl_kind(), 2), (Ranges{{0, 5}, {5, 9}}));
}

TEST(SplitAtDocumentBoundaries, ThreeMebibytesOfLines) {
  std::string span;
  // 10 bytes of opening, 87 of x and 3 of closing make 100 bytes per line.
  const std::string line = "{\"text\": \"" + std::string(87, 'x') + "\"}\n";  // 100 bytes
  while (span.size() < (3u << 20)) span += line;
  const std::vector<PieceRange> got =
      split_at_document_boundaries(bytes(span), span.size(), jsonl_kind(), 1 << 20);
  // With a 1 MiB minimum the cuts land at the line ends 1048600 and 2097200, and the third piece
  // reaches the end at 3145800: three pieces.
  ASSERT_EQ(got.size(), 3u);
  size_t at = 0;
  // Each piece must start where the previous one ended.
  for (const PieceRange& r : got) {
    EXPECT_EQ(r.start, at);
    EXPECT_EQ(span[r.end - 1], '\n');
    EXPECT_EQ((r.end - r.start) % line.size(), 0u) << "whole lines";
    at = r.end;
  }
  EXPECT_EQ(at, span.size());
}

// The documents of all pieces, in order, are those of the whole span, for random texts, small
// minimum sizes and separators that overlap themselves.
TEST(SplitAtDocumentBoundaries, PiecesHoldTheDocumentsOfTheSpan) {
  auto rng = testing::make_rng();
  // Separators that overlap themselves (aa, aba, abab, aab) check that a cut between pieces never
  // splits or shifts a match the whole-span search would find.
  const std::vector<std::string> separators = {"\n\n", "aa", "aba", "abab", "b", "ab", "\n",
                                               "aab"};
  // 'a' appears twice, so it is drawn half the time and separator matches are frequent.
  const std::string alphabet = "aab\n";
  for (int round = 0; round < 4000; ++round) {
    const std::string& sep = separators[rng() % separators.size()];
    std::string span(rng() % 80, ' ');
    for (char& c : span) c = alphabet[rng() % alphabet.size()];
    // The minimum runs from 0 to 5, so 0 is covered.
    const size_t min = rng() % 6;
    for (const SourceKind& kind : {text_kind(sep), jsonl_kind()}) {
      const std::vector<PieceRange> got =
          split_at_document_boundaries(bytes(span), span.size(), kind, min);
      ASSERT_FALSE(got.empty());
      // JSON-lines pieces are only checked for covering whole lines, because the random spans are
      // not valid JSON and `documents` expects no failure.
      if (kind.jsonl() != nullptr) {
        // Whole lines, covering the span.
        size_t at = 0;
        for (const PieceRange& r : got) {
          ASSERT_EQ(r.start, at);
          // The last piece may lack a line feed when the span itself does.
          if (r.end != span.size()) {
            ASSERT_EQ(span[r.end - 1], '\n');
          }
          at = r.end;
        }
        ASSERT_EQ(at, span.size());
        continue;
      }
      // Text ranges may leave gaps for the separators between them, so only order and non-overlap
      // are checked before each piece's documents are concatenated.
      Docs joined;
      size_t previous_end = 0;
      for (const PieceRange& r : got) {
        ASSERT_LE(previous_end, r.start);
        ASSERT_LE(r.start, r.end);
        previous_end = r.end;
        const Docs part = documents(std::string_view(span).substr(r.start, r.end - r.start), kind);
        joined.insert(joined.end(), part.begin(), part.end());
      }
      ASSERT_EQ(joined, documents(span, kind))
          << "separator '" << sep << "', min " << min << ", span '" << span << "'";
    }
  }
}

TEST(FileChunkPieces, FilesInOrderAndEmptyFiles) {
  const std::string a = "x|y|z", b;
  const std::vector<std::span<const uint8_t>> views = {{bytes(a), a.size()}, {bytes(b), 0}};
  // "x|y|z" with minimum 1 gives three ranges from file 0, and the empty file still contributes
  // one empty range tagged file 1.
  const auto got = file_chunk_pieces(views, text_kind("|"), 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].file, 0u);
  EXPECT_EQ(got[2].range.end, a.size());
  EXPECT_EQ(got[3].file, 1u);
  EXPECT_EQ(got[3].range.start, 0u);
  EXPECT_EQ(got[3].range.end, 0u);
}

}  // namespace
}  // namespace vornalith
