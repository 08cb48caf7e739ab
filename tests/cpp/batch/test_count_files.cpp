/*
 * Tests counting of pretokens read from files, plain or compressed, as JSON Lines or as text split
 * by a separator. Each check compares counts with count_pretokens_r50k run over the same documents
 * held in memory, which jsonl_documents and separated_documents extract. every_form writes one
 * text in several stored forms, so one expectation covers them all. Other tests call the
 * window-based counting directly with windows from one byte up and plan JSON Lines windows. The
 * rest check the exact standard-error lines and error messages, including which file is named when
 * several fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch/count_files.h"
#include "input/jsonl.h"
#include "test_support.h"

namespace vornalith {
namespace {

using Sorted = std::map<std::string, uint64_t>;
using testing::gzip_member;
using testing::zstd_frame;

template <class Counts>
Sorted sorted(const Counts& counts) {
  Sorted out;
  // Adds into the map rather than inserting, so a repeated key would be summed; the map would then
  // hold fewer keys than counts.size() and the check below fails.
  counts.for_each([&](std::string_view key, uint64_t count) { out[std::string(key)] += count; });
  EXPECT_EQ(out.size(), counts.size());
  return out;
}

// Scales every count by n; used when the same text is counted n times in one list of files.
Sorted times(Sorted counts, uint64_t n) {
  for (auto& [key, count] : counts) count *= n;
  return counts;
}

const std::string kEot = "<|endoftext|>";
const SourceKind kJsonl{SourceKind::Jsonl{"text"}};
const SourceKind kSeparated{SourceKind::Text{kEot}};

// Counts with the standard-error lines kept out of the test's output, or handed back.
Result<OwnedPretokenCounts> count_quietly(const std::vector<std::string>& paths,
                                          const SourceKind& kind, std::string* err = nullptr) {
  ::testing::internal::CaptureStderr();
  // Standard error is captured only around the counting call, so the progress lines stay out of
  // the test output; GetCapturedStderr ends the capture before the next one starts.
  Result<OwnedPretokenCounts> counts = count_file_sources_parallel(paths, kind);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = captured;
  return counts;
}

Sorted counted(const std::vector<std::string>& paths, const SourceKind& kind) {
  Result<OwnedPretokenCounts> counts = count_quietly(paths, kind);
  // On failure the message is printed and an empty map is returned, so the comparison that follows
  // fails too instead of reading a missing value.
  EXPECT_TRUE(counts.ok()) << counts.error().message();
  return counts ? sorted(counts.value()) : Sorted{};
}

// The reference: count_pretokens_r50k over documents held in memory.
Sorted in_memory(const std::vector<std::string>& documents) {
  PretokenCounts counts;
  for (const std::string& doc : documents) count_pretokens_r50k(counts, doc);
  return sorted(counts);
}

std::vector<std::string> jsonl_documents(const std::string& text) {
  // Parses the whole text at once for the field "text"; a parse error is caught by the check after
  // the loop.
  JsonlState state(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "text");
  std::vector<std::string> docs;
  while (auto doc = next_jsonl_text(state)) docs.emplace_back(*doc);
  EXPECT_FALSE(state.failure());
  return docs;
}

std::vector<std::string> separated_documents(const std::string& text) {
  std::vector<std::string> docs;
  // Splits at each non-overlapping kEot found left to right and drops empty pieces; for kEot + "a"
  // + kEot + kEot the documents are just "a".
  for (size_t at = 0;;) {
    const size_t hit = text.find(kEot, at);
    const size_t stop = hit == std::string::npos ? text.size() : hit;
    if (stop > at) docs.push_back(text.substr(at, stop - at));
    if (hit == std::string::npos) return docs;
    at = hit + kEot.size();
  }
}

// `text` stored plain, as one gzip member, as two members (two .gz files concatenated) and as
// zstd frames of `frame` bytes each; the cuts between members and frames fall anywhere.
std::vector<std::string> every_form(const testing::TempDir& dir, const std::string& base,
                                    const std::string& text, size_t frame) {
  // Requires text.size() / 2 + 7 <= text.size(), that is at least 13 bytes, or substr(half) throws
  // std::out_of_range.
  const size_t half = text.size() / 2 + 7;
  std::string frames;
  // Each zstd frame holds up to frame bytes, the last one fewer.
  for (size_t at = 0; at < text.size(); at += frame) frames += zstd_frame(text.substr(at, frame));
  // Paths come back in a fixed order: plain, one gzip member, two gzip members, zstd frames.
  return {dir.write(base, text), dir.write(base + ".gz", gzip_member(text)),
          dir.write("two-" + base + ".gz",
                    gzip_member(text.substr(0, half)) + gzip_member(text.substr(half))),
          dir.write(base + ".zst", frames)};
}

TEST(CountFileSources, EqualTheCountsOfTheDocumentsInMemory) {
  VORNALITH_DATA_OR_SKIP(jsonl, "text/documents_multilingual.jsonl");
  VORNALITH_DATA_OR_SKIP(moby, "text/en_gutenberg_moby_dick.txt.xz");
  // The text starts with a separator, so an empty document comes first and must be dropped.
  std::string separated = kEot;
  for (size_t at = 0; at < moby.size(); at += 3000) separated += moby.substr(at, 3000) + kEot;
  testing::TempDir dir;
  struct Case {
    std::string base;
    const std::string& text;
    const SourceKind& kind;
    std::vector<std::string> documents;
  };
  const Case cases[] = {
      {"docs.jsonl", jsonl, kJsonl, jsonl_documents(jsonl)},
      {"moby.txt", separated, kSeparated, separated_documents(separated)},
  };
  // Checks that the data file parsed into its known number of documents, so an empty parse cannot
  // pass by matching empty counts.
  ASSERT_EQ(cases[0].documents.size(), 3588u);
  for (const Case& c : cases) {
    const Sorted want = in_memory(c.documents);
    const std::vector<std::string> forms = every_form(dir, c.base, c.text, 1 << 20);
    // Each stored form alone must give the in-memory counts.
    for (const std::string& path : forms) EXPECT_EQ(counted({path}, c.kind), want) << path;
    // All forms in one call count every document once per form.
    EXPECT_EQ(counted(forms, c.kind), times(want, forms.size())) << c.base << " as a list";
  }
}

// Windows of any size count the documents of the whole text: documents and separators (also
// ones that overlap themselves) across the ends of windows, and documents longer than a window.
TEST(CountPlainWindows, AnyWindowSizeCountsTheWholeText) {
  testing::TempDir dir;
  auto rng = testing::make_rng(11);
  for (const std::string& separator :
       {kEot, std::string("\n\n"), std::string("aa"), std::string()}) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      const size_t len = i % 50 == 0 ? 700 : rng() % 60;  // now and then one longer than most
      // Runs of a and of line feeds: occurrences of "aa" and "\n\n" that the split skips.
      for (size_t j = 0; j < len; ++j) text += "aaa\n\n\nb x"[rng() % 9];
      // One separator in four is doubled, leaving an empty document between the two copies.
      text += rng() % 4 == 0 ? separator + separator : separator;
    }
    const std::string path = dir.write("windows.txt", text);
    // With an empty separator the whole text is one document.
    std::vector<std::string> documents{text};
    if (!separator.empty()) {
      // Otherwise the reference documents come from separator_split over the whole text, which
      // windowed counting must reproduce at every window size.
      const SubstringFinder finder(separator);
      SeparatorSplit split =
          separator_split(reinterpret_cast<const uint8_t*>(text.data()), text.size(), finder);
      documents.clear();
      while (auto doc = split.next()) {
        documents.emplace_back(reinterpret_cast<const char*>(doc->data()), doc->size());
      }
    }
    const Sorted want = in_memory(documents);
    for (const size_t window :
         {size_t(1), size_t(13), size_t(100), size_t(4096), kCountWindowBytes}) {
      auto reader = open_plain_source(path);
      ASSERT_TRUE(reader.ok());
      auto counts =
          count_plain_windows(*reader.value(), SourceKind{SourceKind::Text{separator}}, window);
      ASSERT_TRUE(counts.ok()) << counts.error().message();
      EXPECT_EQ(sorted(counts.value()), want) << "separator " << separator << ", window " << window;
    }
  }
}

// JSON Lines in windows of any size: every line counted once, and a line that cannot be read
// named by its number in the whole file.
TEST(CountPlainWindows, JsonLinesInAnyWindowSize) {
  testing::TempDir dir;
  std::string lines;
  for (int i = 0; i < 500; ++i) {
    // Every fiftieth line gets 300 extra bytes, more than the 1- and 40-byte windows.
    const std::string longer = i % 50 == 0 ? std::string(300, 'x') : "";
    // i % 37 repeats line texts, so many keys get counts above one.
    lines += "{\"text\": \"line " + std::to_string(i % 37) + longer + "\"}\n";
  }
  const std::string good = dir.write("good.jsonl", lines);
  // The bad line follows the 500 good ones, so its number in the whole file is 501 whatever the
  // window size.
  const std::string bad = dir.write("bad.jsonl", lines + "{\"text\": 5}\n" + lines);
  const Sorted want = in_memory(jsonl_documents(lines));
  for (const size_t window : {size_t(1), size_t(40), size_t(1000), kCountWindowBytes}) {
    auto reader = open_plain_source(good);
    ASSERT_TRUE(reader.ok());
    auto counts = count_plain_windows(*reader.value(), kJsonl, window);
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    EXPECT_EQ(sorted(counts.value()), want) << window;
    reader = open_plain_source(bad);
    ASSERT_TRUE(reader.ok());
    counts = count_plain_windows(*reader.value(), kJsonl, window);
    ASSERT_FALSE(counts.ok());
    EXPECT_EQ(counts.error().message(), "line 501: field `text` is not a string") << window;
  }
}

TEST(CountJsonlWindows, EveryWindowCountGivesTheSameCounts) {
  VORNALITH_DATA_OR_SKIP(jsonl, "text/documents_multilingual.jsonl");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(jsonl.data()),
                                       jsonl.size());
  const Sorted want = in_memory(jsonl_documents(jsonl));
  for (size_t threads : {1, 2, 3, 8, 64}) {
    const std::vector<size_t> windows = plan_jsonl_windows(bytes, threads);
    // One boundary per thread plus the starting 0.
    EXPECT_EQ(windows.size(), threads + 1) << "every window ends after a line feed";
    auto counts = count_jsonl_windows(bytes, windows, "text");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(sorted(counts.value()), want) << threads;
  }
}

TEST(PlanJsonlWindows, Boundaries) {
  struct Case {
    std::string text;
    size_t threads;
    std::vector<size_t> expected;
  };
  // For four line feeds and 2 threads, the step at 2 lands on a line feed, so the boundary goes
  // right after it at 3, and the last boundary is the end at 4; empty text gives only {0}.
  const std::vector<Case> cases = {
      {"", 4, {0}},
      {"ab\ncd\nef\n", 1, {0, 9}},
      {"ab\ncd\nef\n", 3, {0, 6, 9}},   // steps at 3 and 6 find the line feeds at 5 and 8
      {"ab\ncd\nef\n", 9, {0, 3, 6, 9}},
      {"abcdef", 3, {0, 6}},           // no line feed: one window
      {"\n\n\n\n", 2, {0, 3, 4}},
  };
  for (const Case& c : cases) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.text.data()),
                                         c.text.size());
    EXPECT_EQ(plan_jsonl_windows(bytes, c.threads), c.expected) << c.text << " " << c.threads;
  }
}

TEST(CountFilePretokens, TheKindDecidesNotTheName) {
  testing::TempDir dir;
  const std::string lines = "{\"text\": \"hello world\"}\n{\"text\": \"hello\"}\n";
  // A text source reads x.jsonl as one plain document; a JSON Lines source reads y.txt.gz.
  const std::string x = dir.write("x.jsonl", lines);
  // As plain text, the whole file, JSON braces included, is counted as one document.
  EXPECT_EQ(counted({x}, SourceKind{SourceKind::Text{}}), in_memory({lines}));
  const std::string y = dir.write("y.txt.gz", gzip_member(lines));
  // The .gz suffix still selects gzip, while the kind alone decides that the content is parsed as
  // JSON Lines.
  EXPECT_EQ(counted({y}, kJsonl), (Sorted{{"hello", 2}, {" world", 1}}));
}

TEST(CountFilePretokens, CrlfAndBlankLinesCountAlikePlainAndCompressed) {
  std::string lf, crlf;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "{\"text\": \"line " + std::to_string(i % 97) + " of the file\"}";
    lf += line + "\n";
    crlf += line + "\r\n";
    // Extra blank lines, some holding only spaces and a tab, must leave the counts unchanged.
    if (i % 10 == 0) crlf += "\r\n";
    if (i % 25 == 0) crlf += "\n \t\r\n";
  }
  testing::TempDir dir;
  // The expected counts come from the line-feed text, so CRLF endings must give the same
  // documents.
  const Sorted want = in_memory(jsonl_documents(lf));
  // Frames of 10000 bytes cut lines at arbitrary places in the zstd form.
  for (const std::string& path : every_form(dir, "crlf.jsonl", crlf, 10000)) {
    EXPECT_EQ(counted({path}, kJsonl), want) << path;
  }
  // Windows cut anywhere, blank lines at their edges included.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(crlf.data()), crlf.size());
  // 300 threads give windows of a few hundred bytes, so many window edges land on blank lines or
  // between a carriage return and its line feed.
  for (size_t threads : {2, 7, 300}) {
    auto counts = count_jsonl_windows(bytes, plan_jsonl_windows(bytes, threads), "text");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(sorted(counts.value()), want) << threads;
  }
}

TEST(CountFileSources, EmptyInputs) {
  testing::TempDir dir;
  std::string err;
  // An empty list succeeds with no counts and writes nothing to standard error.
  auto none = count_quietly({}, kSeparated, &err);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(err, "") << "no file, no line";

  const std::string empty_txt = dir.write("empty.txt", "");
  // The empty file is counted both with the kEot separator and with no separator.
  for (const SourceKind& kind : {kSeparated, SourceKind{SourceKind::Text{}}}) {
    auto text = count_quietly({empty_txt}, kind, &err);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text.value().empty());
    // The line of the file, then the two lines of counting its (empty) buffer.
    EXPECT_EQ(err.rfind("Processing " + empty_txt + " (Text { separator: ", 0), 0u) << err;
    // The compression shown for a plain .txt file is None.
    EXPECT_NE(err.find(", None)\nUsing "), std::string::npos) << err;
    EXPECT_NE(err.find(" threads for pretokenization\nPretokenization took "), std::string::npos);
  }

  const std::string empty_jsonl = dir.write("empty.jsonl", "");
  auto jsonl = count_quietly({empty_jsonl}, kJsonl, &err);
  ASSERT_TRUE(jsonl.ok());
  EXPECT_TRUE(jsonl.value().empty());
  // For JSON Lines an empty file produces only the Processing line.
  EXPECT_EQ(err, "Processing " + empty_jsonl + " (Jsonl { field: \"text\" }, None)\n");
}

TEST(CountFileSources, FailuresNameTheFileAndCountNothing) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "document number " + std::to_string(i) + kEot;
  const std::string gz = gzip_member(text), zst = zstd_frame(text);
  std::string flipped = gz, damaged = gz;
  flipped[gz.size() - 7] ^= 0x10;  // inside the CRC-32 of the trailer
  damaged[10] |= 0x06;  // the first block (after the 10 header bytes) of the reserved type 3
  const std::string lines = "{\"text\": \"a\"}\n{\"text\": \"b\"}\n{\"txt\": \"c\"}\n" +
                            std::string(100000, '\n') + "{\"text\": \"d\"}\n";
  struct Case {
    std::string name, contents;
    const SourceKind& kind;
    std::string error;  // after the path and ": "
  };
  const Case cases[] = {
      {"missing.txt", "", kSeparated, "No such file or directory (os error 2)"},
      {"cut.txt.gz", gz.substr(0, gz.size() - 1), kSeparated, "unexpected end of file"},
      {"crc.txt.gz", flipped, kSeparated, "corrupt gzip stream does not have a matching checksum"},
      {"damaged.txt.gz", damaged, kSeparated, "corrupt deflate stream"},
      {"cut.txt.zst", zst.substr(0, zst.size() - 100), kSeparated, "incomplete frame"},
      {"bad.jsonl", lines, kJsonl, "line 3: missing field `text`"},
      {"bad.jsonl.gz", gzip_member(lines), kJsonl, "line 3: missing field `text`"},
      {"bad.jsonl.zst", zstd_frame(lines), kJsonl, "line 3: missing field `text`"},
  };
  const std::string good_text = dir.write("good.txt", "some text" + kEot + "more");
  const std::string good_jsonl = dir.write("good.jsonl", "{\"text\": \"fine\"}\n");
  for (const Case& c : cases) {
    // The missing file is only named, never written.
    const std::string path =
        c.name == "missing.txt" ? dir.path() + "/missing.txt" : dir.write(c.name, c.contents);
    // The kind is compared by address, since each case refers to one of the two constants.
    const std::string good = &c.kind == &kJsonl ? good_jsonl : good_text;
    // Each failing file is checked alone and between good files; either way the message must name
    // it.
    for (const auto& paths : {std::vector{path}, std::vector{good, path, good, good}}) {
      auto counts = count_quietly(paths, c.kind);
      ASSERT_FALSE(counts.ok()) << c.name;
      EXPECT_EQ(counts.error().message(), path + ": " + c.error);
    }
  }
  // Of two failing files the earlier in the list is named, however the files are scheduled.
  const std::string first = dir.path() + "/first-missing.txt";
  const std::string second = dir.write("second.txt.gz", "not gzip");
  // Repeated rounds give the parallel scheduling chances to finish the later failure first, and
  // the earlier file must still be named.
  for (int round = 0; round < 20; ++round) {
    auto counts = count_quietly({good_text, good_text, first, good_text, second}, kSeparated);
    ASSERT_FALSE(counts.ok());
    EXPECT_EQ(counts.error().message(), first + ": No such file or directory (os error 2)");
  }
}

TEST(CountFilePretokens, TheProcessingLine) {
  struct Case {
    SourceKind kind;
    std::string text;
  };
  // The separator prints as a list of its byte values, and the field as a quoted string with its
  // quote and line feed escaped.
  const Case kinds[] = {
      {SourceKind{SourceKind::Text{}}, "Text { separator: None }"},
      {SourceKind{SourceKind::Text{""}}, "Text { separator: Some([]) }"},
      {SourceKind{SourceKind::Text{"\n\xff"}}, "Text { separator: Some([10, 255]) }"},
      {SourceKind{SourceKind::Jsonl{"te\"xt\n"}}, "Jsonl { field: \"te\\\"xt\\n\" }"},
      {SourceKind{SourceKind::Jsonl{""}}, "Jsonl { field: \"\" }"},
  };
  for (const Case& c : kinds) EXPECT_EQ(source_kind_debug_text(c.kind), c.text);
  EXPECT_EQ(compression_debug_text(Compression::None), "None");
  EXPECT_EQ(compression_debug_text(Compression::Gzip), "Gzip");
  EXPECT_EQ(compression_debug_text(Compression::Zstd), "Zstd");

  // The line comes before the file is opened, so a file that is not there shows it too.
  std::string err;
  // A relative path that does not exist; the Gzip in the line comes from the .gz suffix alone.
  auto counts = count_quietly({"data/a.txt.gz"}, kSeparated, &err);
  EXPECT_FALSE(counts.ok());
  EXPECT_EQ(err,
            "Processing data/a.txt.gz (Text { separator: Some([60, 124, 101, 110, 100, 111, 102, "
            "116, 101, 120, 116, 124, 62]) }, Gzip)\n");
  // The .zstd suffix also gives Zstd, and the 0xff byte of the path is not printed as is.
  EXPECT_FALSE(count_quietly({"nowhere/b\xff.jsonl.zstd"}, kJsonl, &err).ok());
  EXPECT_EQ(err, "Processing nowhere/b\xEF\xBF\xBD.jsonl.zstd (Jsonl { field: \"text\" }, Zstd)\n");
}

}  // namespace
}  // namespace vornalith
