/*
 * Checks the loading of source files. The checks cover plain, gzip and zstd reading chosen by the
 * file name, the decompressing readers at any read size, non-regular files, parallel block reads,
 * and path-tagged errors from load_source_files. They also cover GrowableBuffer, which gathers the
 * loaded bytes. Helpers write files into a TempDir, load them and fold the result into an Outcome
 * holding either the contents or the error text, so each case compares one string. Sample text is
 * random over ten characters, so it compresses only a little and its streams span several reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/mod.h"
#include "test_support.h"

namespace vornalith {
namespace {

using testing::gzip_member;
using testing::zstd_frame;

// Copies the loaded view into a string for comparison.
std::string text_of(const LoadedFile& f) {
  return std::string(reinterpret_cast<const char*>(f.view().data()), f.view().size());
}

// Text that compresses a little, so members and frames span several reads.
std::string sample(size_t n, uint64_t salt) {
  auto rng = testing::make_rng(salt);
  std::string s(n, ' ');
  for (char& c : s) c = "abcdefgh \n"[rng() % 10];
  return s;
}

struct Outcome {
  bool ok;
  std::string text;  // the contents, or the error text
};

// Folds success and failure into one Outcome, so each case states its expected contents or
// expected error text in a single field.
Outcome load(const std::string& path) {
  Result<LoadedFile> f = open_source(path);
  if (!f) return {false, f.error().message()};
  return {true, text_of(f.value())};
}

TEST(OpenSource, CompressedStreams) {
  testing::TempDir dir;
  const std::string a = sample(300000, 1), b = sample(70000, 2);
  // Single members and frames come from the test helpers; their concatenations cover multi-member
  // and multi-frame streams.
  const std::string ga = gzip_member(a), gb = gzip_member(b);
  const std::string za = zstd_frame(a), zb = zstd_frame(b);
  std::string bad_magic = za;
  // Changing the first byte breaks the zstd frame's magic number.
  bad_magic[0] = '\x01';
  struct Case {
    std::string name, contents;
    bool ok;
    std::string want;
  };
  // Zero bytes after a gzip member are skipped as padding, even 70000 at the end. Any other
  // trailing byte, including bytes after zero padding that do not form a header, is an invalid
  // header. Empty compressed files are errors, while an empty plain file loads as empty.
  const Case cases[] = {
      {"one.gz", ga, true, a},
      {"two.gz", ga + gb, true, a + b},
      {"padded.gz", ga + std::string(5, '\0') + gb + std::string(70000, '\0'), true, a + b},
      {"trailing.gz", ga + "x", false, "invalid gzip header"},
      {"trailing-magic.gz", ga + "\x1f", false, "invalid gzip header"},
      {"trailing-long.gz", ga + std::string(40000, '\0') + "\x1f\x8c", false,
       "invalid gzip header"},
      {"truncated.gz", ga.substr(0, ga.size() - 1), false, "unexpected end of file"},
      {"cut.gz", ga + gb.substr(0, 3), false, "unexpected end of file"},
      {"empty.gz", "", false, "unexpected end of file"},
      {"one.zst", za, true, a},
      {"two.zstd", za + zb, true, a + b},
      {"empty.zst", "", false, "incomplete frame"},
      {"truncated.zst", za.substr(0, za.size() - 2), false, "incomplete frame"},
      {"magic.zst", bad_magic, false, "Unknown frame descriptor"},
      {"empty.txt", "", true, ""},
      {"plain.txt", a, true, a},
  };
  for (const Case& c : cases) {
    const Outcome got = load(dir.write(c.name, c.contents));
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 300000-byte strings; only
    // the first 80 bytes are shown.
    EXPECT_TRUE(got.text == c.want) << c.name << ": " << got.text.substr(0, 80);
  }
}

// The readers hand out the same bytes whatever the size of the reads.
TEST(DecompressingReader, AnyReadSize) {
  testing::TempDir dir;
  const std::string a = sample(100000, 3), b = sample(50000, 4);
  const std::string gz = dir.write("x.gz", gzip_member(a) + gzip_member(b));
  const std::string zst = dir.write("x.zst", zstd_frame(a) + zstd_frame(b));
  // Steps run from one byte to 1 MiB. A read that returns 0 marks the end of the stream.
  for (size_t step : {1u, 7u, 8192u, 1u << 20}) {
    for (const bool use_gz : {true, false}) {
      auto opened = use_gz ? open_gz_source(gz) : open_zst_source(zst);
      ASSERT_TRUE(opened.ok());
      std::string out, buffer(step, '\0');
      for (;;) {
        Result<size_t> got = opened.value()->read(reinterpret_cast<uint8_t*>(buffer.data()), step);
        ASSERT_TRUE(got.ok()) << got.error().message();
        if (got.value() == 0) break;
        out.append(buffer.data(), got.value());
      }
      EXPECT_TRUE(out == a + b) << "step " << step << (use_gz ? " gzip" : " zstd");
    }
  }
}

TEST(OpenSource, FilesThatAreNotRegular) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // A FIFO's length is unknown when it is opened, so it must be read until the writer closes it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = sample(200000, 5);
  // The writer runs on its own thread because opening a FIFO for writing blocks until a reader
  // opens it, and open_source is that reader.
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  });
  Result<LoadedFile> piped = open_source(fifo);
  // The join comes only after open_source returns, since 200000 bytes cannot all be written before
  // they are read.
  writer.join();
  ASSERT_TRUE(piped.ok());
  EXPECT_TRUE(text_of(piped.value()) == data);

  Result<LoadedFile> directory = open_source(dir.path());
  ASSERT_FALSE(directory.ok());
  // Error texts take the form "description (os error N)".
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
  // Building the string with an explicit length of 4 keeps the embedded NUL, which a C string
  // would cut off.
  Result<LoadedFile> nul = open_source(dir.path() + std::string("/a\0b", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
}

// A large plain file is read in blocks on the pool: the same bytes.
TEST(OpenSource, LargePlainFileInParallel) {
  testing::TempDir dir;
  // Twice 8 MiB plus 12345 bytes, so the length is not a round size.
  const std::string text = sample((size_t(8) << 20) * 2 + 12345, 7);
  const std::string path = dir.write("large.txt", text);
  for (const bool parallel : {false, true}) {
    // Serial and pool reads must give identical bytes.
    Result<LoadedFile> f = open_source(path, parallel);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(text_of(f.value()) == text) << parallel;
  }
}

// Everything a reader hands out, or the error that stopped it.
Outcome drain(DecompressingReader& reader) {
  // Reads in 64 KiB steps until a read returns 0. An error discards what was gathered, so a failed
  // Outcome carries only the error text.
  Outcome out{true, {}};
  std::string buffer(65536, '\0');
  for (;;) {
    Result<size_t> got = reader.read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    if (!got) return {false, got.error().message()};
    if (got.value() == 0) return out;
    out.text.append(buffer.data(), got.value());
  }
}

// A regular file is read as it was when opened: bytes appended later are not read, and a file
// that now ends sooner fails, plain or compressed alike.
TEST(OpenSourceReader, ReadsAFileAsItWasWhenOpened) {
  testing::TempDir dir;
  const std::string text = sample(300000, 6);
  const std::string stored[] = {text, gzip_member(text)};
  const char* names[] = {"changing.txt", "changing.txt.gz"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string path = dir.write(names[i], stored[i]);
    // The reader is opened before the file is appended to, so the appended bytes come after the
    // length seen at open.
    auto grown = open_source_reader(path);
    ASSERT_TRUE(grown.ok());
    std::FILE* f = std::fopen(path.c_str(), "ab");
    std::fputs("appended after the file was opened", f);
    std::fclose(f);
    const Outcome whole = drain(*grown.value());
    EXPECT_TRUE(whole.ok && whole.text == text) << names[i] << ": " << whole.text.substr(0, 80);

    // dir.write restores the full file and the reader opens it; the file is then cut to 4096 bytes
    // before any read.
    auto shrunk = open_source_reader(dir.write(names[i], stored[i]));
    ASSERT_TRUE(shrunk.ok());
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    const Outcome cut = drain(*shrunk.value());
    EXPECT_FALSE(cut.ok) << names[i];
    EXPECT_EQ(cut.text, "file shrank while it was read") << names[i];
  }
}

TEST(LoadSourceFiles, FailuresNameThePath) {
  testing::TempDir dir;
  const std::string good = dir.write("good.txt", "text");
  // The name holds a byte that is not UTF-8; the expected message shows it replaced in the printed
  // path.
  const std::string missing = dir.path() + "/missing\xff.txt";
  for (const bool parallel : {false, true}) {
    // The same path given twice is loaded twice, in order.
    Result<std::vector<LoadedFile>> loaded = load_source_files({good, good}, parallel);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded.value().size(), 2u);
    EXPECT_EQ(text_of(loaded.value()[1]), "text");
    // One missing file in the middle fails the whole load. The message is the path, a colon, then
    // the OS error, for both serial and parallel loading.
    Result<std::vector<LoadedFile>> failed = load_source_files({good, missing, good}, parallel);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              dir.path() + "/missing\xef\xbf\xbd.txt: No such file or directory (os error 2)");
  }
  // With two missing files loaded serially, the error names the first one, /a.
  Result<std::vector<LoadedFile>> first =
      load_source_files({good, dir.path() + "/a", dir.path() + "/b"}, false);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message().substr(0, dir.path().size() + 4), dir.path() + "/a: ");
}

TEST(GrowableBuffer, GrowsInPlaceAndKeepsItsBytes) {
  GrowableBuffer buffer;
  std::string want;
  for (size_t round = 0; round < 6; ++round) {
    // Each round reserves, past the current size, twice the room the part about to be written
    // needs: 2^(16+round) bytes against 2^(15+round).
    ASSERT_TRUE(buffer.reserve(buffer.size() + (size_t(1) << (16 + round))).ok());
    const std::string part = sample(size_t(1) << (15 + round), round);
    // Bytes are written straight into the reserved space past size(), and grow_by then counts them
    // as held.
    std::memcpy(buffer.data() + buffer.size(), part.data(), part.size());
    buffer.grow_by(part.size());
    want += part;
  }
  // into_loaded_file consumes the buffer, hence the std::move.
  const LoadedFile file = std::move(buffer).into_loaded_file();
  EXPECT_TRUE(text_of(file) == want);
  EXPECT_EQ(GrowableBuffer().into_loaded_file().view().size(), 0u);
}

// The input decides how large a buffer grows: memory the system refuses is a report, and the
// buffer stays as it was.
TEST(GrowableBuffer, MemoryRefusedLeavesTheBufferAsItWas) {
  GrowableBuffer buffer;
  ASSERT_TRUE(buffer.reserve(3).ok());
  // The capacity after the small reserve is the reference that refused reserves must leave
  // unchanged.
  const size_t capacity = buffer.capacity();
  std::memcpy(buffer.data(), "abc", 3);
  buffer.grow_by(3);
  // Both 2^60 bytes and SIZE_MAX must be refused with the MemoryRefused kind.
  for (const size_t n : {size_t(1) << 60, SIZE_MAX}) {
    const Status refused = buffer.reserve(n);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorReport::Kind::MemoryRefused);
    // Only the first 21 characters of the message, its fixed start, are compared.
    EXPECT_EQ(refused.error().message().substr(0, 21), "memory allocation of ");
    EXPECT_EQ(buffer.capacity(), capacity);
  }
  // The three bytes written before the refusals survive them.
  EXPECT_EQ(text_of(std::move(buffer).into_loaded_file()), "abc");
}

}  // namespace
}  // namespace vornalith
