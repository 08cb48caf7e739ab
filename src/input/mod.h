// Bringing the files of a file source into memory, and reading documents out of them.
//
// Every file is read into memory of our own, never mapped: a plain file with large reads (from the
// page cache, a copy at memory speed), a .gz or .zst/.zstd file decompressed. A file that changes
// while it is read can then fail the call but never fault it: a regular file is read as it was
// when opened, up to the size the system reported then, and one that ends sooner fails with
// "file shrank while it was read" (bytes appended meanwhile are not read). Where that size says
// nothing of what the file holds (size 0, or any file of procfs or sysfs: size_to_read), the file
// is read to its end, as a pipe is. Every file of a call is held at once until the call has
// encoded it; failures are values whose text the caller raises, memory refused for a file being
// one of their kinds.
//
// The readers stand alone for callers that stream instead of loading: open_source_reader gives a
// reader of a file's bytes, decompressed as its name says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "input/file_source.h"
#include "input/jsonl.h"
#include "util/error.h"
#include "util/utf8.h"

namespace vornalith {

// The bytes of one input file for the duration of one call, in an anonymous mapping of its own
// (a grown buffer's pages handed over). Owns its memory.
class LoadedFile {
 public:
  LoadedFile() = default;
  LoadedFile(LoadedFile&& other) noexcept;
  LoadedFile& operator=(LoadedFile&& other) noexcept;
  LoadedFile(const LoadedFile&) = delete;
  LoadedFile& operator=(const LoadedFile&) = delete;
  ~LoadedFile();

  // Takes over a mapping of `mapping_len` bytes whose first `len` are the file's.
  static LoadedFile adopt_mapping(uint8_t* data, size_t len, size_t mapping_len);

  std::span<const uint8_t> view() const { return {data_ != nullptr ? data_ : kEmpty, len_}; }

 private:
  static constexpr uint8_t kEmpty[1] = {0};

  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t mapping_len_ = 0;  // the length to unmap; 0 when nothing is mapped
};

// A byte buffer in an anonymous mapping that grows in place: growing moves its pages rather than
// copying them, so a buffer of n bytes never needs 2n while it grows. Untouched capacity costs
// address space only.
class GrowableBuffer {
 public:
  GrowableBuffer() = default;
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  ~GrowableBuffer();

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Makes room for at least `n` bytes in all. The input decides how large a buffer grows, so
  // memory the system refuses is a memory_refused report (the buffer unchanged), not the end of
  // the process.
  [[nodiscard]] Status reserve(size_t n);
  // Marks `n` more bytes, written past size(), as used.
  void grow_by(size_t n) { size_ += n; }
  // Drops the first `n` used bytes; the rest moves to the front.
  void drop_front(size_t n);
  // The used bytes as a loaded file (the spare capacity given back).
  LoadedFile into_loaded_file() &&;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A stream of a file's bytes, decompressed as its name says (a plain file's as they are).
class DecompressingReader {
 public:
  virtual ~DecompressingReader() = default;
  // Decompresses up to `capacity` (> 0) bytes into `out`: how many were written, 0 only at the
  // end of the stream, or the error text. Not to be called again after an error.
  virtual Result<size_t> read(uint8_t* out, size_t capacity) = 0;
  // The same for `n` bytes, fewer only at the end of the stream. With `parallel` a reader that
  // can read its file at any place (a plain file read up to its size) reads a large stretch in
  // blocks on the thread pool.
  virtual Result<size_t> read_fully(uint8_t* out, size_t n, bool parallel);
  // The size the file announces, when it does (a buffer is sized from it), else 0.
  virtual uint64_t announced_size() const = 0;
};

// Readers of a plain file (a regular file up to the size it had when opened, anything else that
// can be read, such as a pipe, a device or a file whose size says nothing of it (size_to_read), to
// its end), of a gzip file (every member in turn, zero bytes after a member skipped, CRC-32 and
// length checked) and of a zstd file (every frame in turn). Opening fails only when the file
// cannot be opened (a plain reader also refuses a directory: "Is a directory"), with the system's
// "{text} (os error {n})" or "file name contained an unexpected NUL byte"; a damaged or shrunken
// file fails at the read that meets the damage.
Result<std::unique_ptr<DecompressingReader>> open_plain_source(const std::string& path);
Result<std::unique_ptr<DecompressingReader>> open_gz_source(const std::string& path);
Result<std::unique_ptr<DecompressingReader>> open_zst_source(const std::string& path);

// The reader the path's name calls for (classify_source_path).
Result<std::unique_ptr<DecompressingReader>> open_source_reader(const std::string& path);

// Reads the stream to its end into `buffer`, with room for the size the file announces reserved
// first: the error of the read that failed, if one does.
Status read_stream_to_end(DecompressingReader& reader, GrowableBuffer& buffer);

// The whole file in memory, decompressed as its name says. With `parallel` a large regular plain
// file is read in blocks on the thread pool.
Result<LoadedFile> open_source(const std::string& path, bool parallel = false);

// The report "{path}: {error}" of a file that failed, of the error's kind, the path with each
// ill-formed UTF-8 sequence shown as U+FFFD.
ErrorReport load_failure(const std::string& path, const ErrorReport& error);

// Every file, in path order, or the report "{path}: {error}" of the first failure. Serially the
// failure is that of the first failing path; in parallel (on the thread pool) it is one of the
// failing paths. Nothing loaded stays behind on failure.
Result<std::vector<LoadedFile>> load_source_files(const std::vector<std::string>& paths,
                                                  bool parallel);

// ---- Documents -------------------------------------------------------------------------------

// A text document that is not valid UTF-8: the start of its first ill-formed sequence, and that
// sequence's length (0 when the document ends inside it).
struct Utf8Failure {
  const uint8_t* at;
  size_t error_len;
};

// Why the documents of a span ended early: a JSON line that cannot be read, or a text document
// that is not UTF-8 (when the walk checks for it).
using DocumentFailure = std::variant<JsonlFailure, Utf8Failure>;

// What the document walk checks before handing a document on. An encoder that reads its input as
// UTF-8 without checking asks for Utf8. Only text documents need it: JSON strings are always
// valid, as the parser validates each line and decodes escapes (lone surrogates refused) to
// UTF-8.
enum class DocumentCheck : uint8_t { None, Utf8 };

// Calls each(data, len) for every document of a span by the kind's rule: the whole span for text
// without a separator (an empty separator included); the non-empty pieces between separators;
// the string member of each non-blank JSON line (decoded; the bytes live until the next
// document). Stops at the first JSON line that cannot be read, or the first text document that
// fails the check, and returns why.
template <class Each>
std::optional<DocumentFailure> for_each_document(const uint8_t* data, size_t len,
                                                 const SourceKind& kind, Each&& each,
                                                 DocumentCheck check = DocumentCheck::None) {
  if (const SourceKind::Jsonl* jsonl = kind.jsonl()) {
    JsonlState state(data, len, jsonl->field);
    while (const std::optional<std::string_view> text = next_jsonl_text(state)) {
      each(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    }
    if (state.failure()) return *state.failure();
    return std::nullopt;
  }
  auto text_document = [&](const uint8_t* doc, size_t n) -> std::optional<DocumentFailure> {
    if (check == DocumentCheck::Utf8) {
      const Utf8Stop stop = find_utf8_error(doc, n);
      if (!stop.valid) return Utf8Failure{doc + stop.index, stop.error_len};
    }
    each(doc, n);
    return std::nullopt;
  };
  if (const std::string* separator = kind.cutting_separator()) {
    const SubstringFinder finder(*separator);
    SeparatorSplit split = separator_split(data, len, finder);
    while (const std::optional<std::span<const uint8_t>> doc = split.next()) {
      if (std::optional<DocumentFailure> failure = text_document(doc->data(), doc->size())) {
        return failure;
      }
    }
    return std::nullopt;
  }
  return text_document(data, len);
}

// The ValueError text of a document failure, for the file (of `paths` and their `views`, in the
// same order) that holds it: "{path}: line {n}: {reason}" for a JSON line;
// "{path}: invalid UTF-8 in document: ..." for text, the error's index counted from the start of
// the (decompressed) file.
std::string document_failure_message(const std::vector<std::string>& paths,
                                     const std::vector<std::span<const uint8_t>>& views,
                                     const DocumentFailure& failure);

// What stops a file call: a file that cannot be loaded (raised as OSError), a file that needs
// more memory than the system grants (MemoryError), or a document that cannot be read
// (ValueError).
struct FileCallFailure {
  enum class Kind { Load, Memory, Document };
  Kind kind;
  std::string message;
};

}  // namespace vornalith
