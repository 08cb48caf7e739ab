/*
 * Checks the streaming splitters that read decompressed bytes in chunks. stream_separator_split
 * and stream_jsonl_texts must give the same documents as the in-memory SeparatorSplit and
 * next_jsonl_text on the same text. That must hold for any chunk size and wherever a separator or
 * line falls against a chunk boundary. Files are written as two gzip members or two zstd frames
 * split at a chosen byte, so member and frame boundaries move too. drain pulls from a stream until
 * it yields nothing or an error, keeping the error text, and the in-memory helpers give the
 * expected lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/stream.h"
#include "test_support.h"

namespace vornalith {
namespace {

using testing::gzip_member;
using testing::zstd_frame;

// A file of `text` compressed as its name says (.gz: two members, .zst: two frames, cut at `cut`).
std::string write_compressed(const testing::TempDir& dir, const std::string& name,
                             const std::string& text, size_t cut) {
  // cut is clamped so that substr never starts past the end; an empty text gives two empty members
  // or frames.
  cut = std::min(cut, text.size());
  const std::string a = text.substr(0, cut), b = text.substr(cut);
  // Any name not ending in ".gz" is written as zstd.
  const bool gz = name.ends_with(".gz");
  return dir.write(name, gz ? gzip_member(a) + gzip_member(b) : zstd_frame(a) + zstd_frame(b));
}

std::unique_ptr<DecompressingReader> open_reader(const std::string& path) {
  auto opened = path.ends_with(".gz") ? open_gz_source(path) : open_zst_source(path);
  // A failed open is reported here before the value is taken out.
  EXPECT_TRUE(opened.ok());
  return std::move(opened).value();
}

struct Outcome {
  std::vector<std::string> documents;
  std::string error;  // empty when the stream ended cleanly
};

// Accepts any stream whose next() returns a Result of an optional view. An error ends the drain
// with its text, and an empty optional ends it cleanly. Documents are copied into strings, so they
// do not depend on the stream's storage.
template <class Stream>
Outcome drain(Stream stream) {
  Outcome out;
  for (;;) {
    Result<std::optional<std::string_view>> next = stream.next();
    if (!next) {
      out.error = next.error().message();
      return out;
    }
    if (!next.value()) return out;
    out.documents.emplace_back(*next.value());
  }
}

// The documents of the text held in memory.
std::vector<std::string> split_in_memory(const std::string& text, const std::string& separator) {
  // An empty separator makes the whole text one document, or none when the text is empty, which is
  // the rule the stream is held to below.
  if (separator.empty()) return text.empty() ? std::vector<std::string>{} : std::vector{text};
  const SubstringFinder finder(separator);
  SeparatorSplit split =
      separator_split(reinterpret_cast<const uint8_t*>(text.data()), text.size(), finder);
  std::vector<std::string> docs;
  while (auto doc = split.next()) docs.emplace_back(reinterpret_cast<const char*>(doc->data()),
                                                    doc->size());
  return docs;
}

// Collects texts until next_jsonl_text stops. A failure's reason is written to `failure`, which
// otherwise keeps the value the caller gave it.
std::vector<std::string> jsonl_in_memory(const std::string& text, std::string& failure) {
  JsonlState state(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "text");
  std::vector<std::string> docs;
  while (auto doc = next_jsonl_text(state)) docs.emplace_back(*doc);
  if (state.failure()) failure = state.failure()->reason;
  return docs;
}

TEST(StreamSeparatorSplit, SeparatorsAtEveryOffsetOfAReadChunk) {
  // The same documents as the text held in memory, with every separator occurrence (and every
  // near-occurrence) placed at each offset around a chunk boundary: the text is shifted one
  // byte at a time across two chunks, and a chunk of one byte puts a boundary everywhere.
  testing::TempDir dir;
  // Chunks are 16 bytes. Shifts run over two chunks plus one separator length, so every alignment
  // of a separator against a boundary occurs.
  constexpr size_t kChunk = 16;
  const std::vector<std::string> separators = {"<|endoftext|>", "\n\n", "aa", "|"};
  for (const std::string& sep : separators) {
    // The separator without its last byte is a near-occurrence that must not be cut.
    const std::string partial = sep.substr(0, sep.size() - 1);
    const std::string body = sep + "first" + sep + sep + "x" + sep + "a" + partial + "b" + sep +
                             std::string(40, 'L') + sep + "aaa\n\n\nz" + sep + "last" + partial;
    for (size_t shift = 0; shift < 2 * kChunk + sep.size(); ++shift) {
      const std::string text = std::string(shift, 'a') + body;
      const std::vector<std::string> want = split_in_memory(text, sep);
      for (const char* name : {"s.gz", "s.zst"}) {
        // The member or frame split moves 3 bytes per shift, so decompression boundaries vary
        // along with the chunk boundaries.
        const std::string path = write_compressed(dir, name, text, shift * 3);
        for (const size_t chunk : {size_t(1), kChunk}) {
          if (chunk == 1 && shift > 1) continue;  // every offset is a boundary already
          auto reader = open_reader(path);
          const Outcome got = drain(stream_separator_split(*reader, sep, chunk));
          ASSERT_EQ(got.error, "");
          ASSERT_EQ(got.documents, want) << "separator " << sep << " shift " << shift << " "
                                         << name << " chunk " << chunk;
        }
      }
    }
  }
}

TEST(StreamSeparatorSplit, LongDocumentsAndWholeStreams) {
  testing::TempDir dir;
  const std::string sep = "<|endoftext|>";
  const std::string long_doc(100000, 'q');
  // Two 100000-byte documents far larger than either chunk; the empty document between the doubled
  // separators is dropped.
  const std::string text = "a" + sep + long_doc + sep + sep + long_doc + "b";
  // A split at byte 50001 falls inside the first long document.
  const std::string path = write_compressed(dir, "long.zst", text, 50001);
  for (const size_t chunk : {size_t(7), kStreamReadChunk}) {
    auto reader = open_reader(path);
    EXPECT_EQ(drain(stream_separator_split(*reader, sep, chunk)).documents,
              (std::vector<std::string>{"a", long_doc, long_doc + "b"}));
  }
  // Without a separator (absent and empty alike) the stream is one document, none when empty.
  auto reader = open_reader(path);
  EXPECT_EQ(drain(stream_separator_split(*reader, "")).documents, std::vector<std::string>{text});
  const std::string empty = write_compressed(dir, "nothing.gz", "", 0);
  // An empty stream yields no documents, with or without a separator.
  for (const std::string& s : {std::string(), sep}) {
    auto empty_reader = open_reader(empty);
    EXPECT_EQ(drain(stream_separator_split(*empty_reader, s)).documents.size(), 0u);
  }
}

TEST(StreamSeparatorSplit, ReadErrorsEndTheStreamWithTheError) {
  testing::TempDir dir;
  const std::string sep = "\n\n";
  std::string text;
  // 2000 documents make the text span many 64-byte chunks before the damage is reached.
  for (int i = 0; i < 2000; ++i) text += "document " + std::to_string(i) + sep;
  const std::string gz = gzip_member(text), zst = zstd_frame(text);
  std::string flipped = gz;
  flipped[flipped.size() - 6] ^= 1;  // a byte of the CRC-32
  struct Case {
    std::string name, contents, error;
  };
  const Case cases[] = {
      {"cut.gz", gz.substr(0, gz.size() - 1), "unexpected end of file"},
      {"crc.gz", flipped, "corrupt gzip stream does not have a matching checksum"},
      {"cut.zst", zst.substr(0, zst.size() / 2), "incomplete frame"},
      {"empty.gz", "", "unexpected end of file"},
      {"empty.zst", "", "incomplete frame"},
  };
  for (const Case& c : cases) {
    // Each case runs with the separator and with none; both modes must end with the decoder's
    // error.
    for (const std::string& s : {sep, std::string()}) {
      auto reader = open_reader(dir.write(c.name, c.contents));
      const Outcome got = drain(stream_separator_split(*reader, s, 64));
      EXPECT_EQ(got.error, c.error) << c.name << " separator " << s.size();
      // What came before the damage was whole documents, never the one being assembled.
      for (const std::string& doc : got.documents) EXPECT_EQ(doc.substr(0, 9), "document ");
    }
  }
}

TEST(StreamJsonlTexts, LinesAtEveryOffsetOfAReadChunk) {
  testing::TempDir dir;
  // The cases include blank lines made of CR, spaces and tabs, which are skipped. A 5000-byte text
  // outgrows the small chunks. An escaped member name must still match. The last line has no line
  // feed. Six texts in all.
  const std::string lines =
      "{\"text\": \"one\"}\r\n"
      "\r\n"
      "\n"
      " \t\r\n"
      "{\"id\": 2, \"text\": \"tw\\u00f6 \\\"quoted\\\"\\nline\"}\n"
      "{\"text\": \"" + std::string(5000, 'w') + "\"}\r\n"
      "{\"text\": \"\"}\n"
      "{\"te\\u0078t\": \"escaped name\"}\n"
      "{\"text\": \"last, no line feed\"}";
  for (size_t shift = 0; shift < 20; ++shift) {
    // Leading line feeds shift every line against the chunk and frame boundaries.
    const std::string text = std::string(shift, '\n') + lines;
    std::string failure;
    const std::vector<std::string> want = jsonl_in_memory(text, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(want.size(), 6u);
    for (const char* name : {"l.jsonl.gz", "l.jsonl.zst"}) {
      const std::string path = write_compressed(dir, name, text, 7 + shift);
      // Chunk sizes of 1 and 3 bytes split even short lines, and escapes, across reads.
      for (const size_t chunk : {size_t(1), size_t(3), size_t(16), kStreamReadChunk}) {
        auto reader = open_reader(path);
        const Outcome got = drain(stream_jsonl_texts(*reader, "text", chunk));
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.documents, want) << "shift " << shift << " " << name << " chunk " << chunk;
      }
    }
  }
}

TEST(StreamJsonlTexts, ALineThatCannotBeReadEndsTheStreamWithItsNumber) {
  testing::TempDir dir;
  struct Case {
    std::string bad_line, reason;
  };
  const Case cases[] = {
      {"{\"other\": \"x\"}", "missing field `text`"},
      {"{\"text\": 5}", "field `text` is not a string"},
      {"[\"text\"]", "not an object"},
      {"{\"text\": \"x\"}{\"text\": \"y\"}", "text after the JSON object"},
      {"{\"text\": \"x\"} junk", "text after the JSON object"},
      {"\r", ""},  // blank: skipped, no failure
  };
  for (const Case& c : cases) {
    const std::string text = "{\"text\": \"a\"}\n\r\n{\"text\": \"b\"}\n" + c.bad_line +
                             "\n{\"text\": \"c\"}\n";
    std::string failure;
    // The in-memory walk gives the expected texts before the bad line, and the expected reason.
    const std::vector<std::string> want = jsonl_in_memory(text, failure);
    EXPECT_EQ(failure, c.reason);
    auto reader = open_reader(write_compressed(dir, "bad.jsonl.gz", text, 10));
    const Outcome got = drain(stream_jsonl_texts(*reader, "text", 5));
    EXPECT_EQ(got.documents, want) << c.bad_line;
    // The stream prefixes the reason with the 1-based line number; a blank bad line is skipped and
    // leaves no error.
    EXPECT_EQ(got.error, c.reason.empty() ? "" : "line 4: " + c.reason);
  }
  // A read error ends it too, with the decoder's text.
  const std::string gz = gzip_member("{\"text\": \"a\"}\n{\"text\": \"b\"}\n");
  // Three bytes are cut off the end of the gzip member, so decoding fails with the decoder's own
  // text.
  auto reader = open_reader(dir.write("cut.jsonl.gz", gz.substr(0, gz.size() - 3)));
  EXPECT_EQ(drain(stream_jsonl_texts(*reader, "text")).error, "unexpected end of file");
}

}  // namespace
}  // namespace vornalith
