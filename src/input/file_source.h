// File sources: which files, and how their bytes become documents. Plain text is one document per
// file, or the non-empty pieces between separator occurrences; JSON Lines is one document per
// line, the string value of one top-level member. Compression is never part of a source: it is
// read from each file's own name when the file is opened.
//
// Besides the settings, this module holds the document rule of plain-text spans (separator_split)
// and the cutting of a span into document-aligned pieces that different workers can encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornalith {

struct SourceKind {
  // Absent separator: each file is one document. Present and empty: the same documents, but the
  // parallel road keeps each file whole instead of cutting it into fragments.
  struct Text {
    std::optional<std::string> separator;
  };
  // Each non-blank line is a JSON object whose member `field` holds the document as a string.
  struct Jsonl {
    std::string field;
  };
  std::variant<Text, Jsonl> value;

  const Text* text() const { return std::get_if<Text>(&value); }
  const Jsonl* jsonl() const { return std::get_if<Jsonl>(&value); }
  // The non-empty separator of a Text kind, or null.
  const std::string* cutting_separator() const;
};

enum class Compression : uint8_t { None, Gzip, Zstd };

struct FileSourceSettings {
  SourceKind kind;
  std::vector<std::string> paths;  // file-system bytes of each path, in the order given
};

struct PathClass {
  bool is_json_lines;
  Compression compression;
};

// From the path's final component: one compression suffix (.zst, .zstd, .gz) is removed, then
// ".jsonl" marks JSON Lines. Byte-exact and case-sensitive; a path without a file name (empty,
// the root, or ending in "..") is plain text without compression.
PathClass classify_source_path(std::string_view path);

// ---- Plain-text documents --------------------------------------------------------------------

// Leftmost occurrences of a fixed non-empty byte string.
class SubstringFinder {
 public:
  explicit SubstringFinder(std::string_view needle);
  // The first occurrence starting in [from, len) of data, or len when there is none.
  size_t find(const uint8_t* data, size_t len, size_t from) const;
  size_t size() const { return needle_.size(); }
  // Whether two occurrences can overlap (a proper prefix of the needle is also a suffix).
  bool self_overlapping() const { return self_overlapping_; }
  // Whether an occurrence starts at `at` (which must leave room for one).
  bool at(const uint8_t* data, size_t at) const;

 private:
  std::string needle_;
  bool self_overlapping_;
};

// The documents of a span cut at a non-empty separator: the non-empty pieces between occurrences
// found left to right without overlap; the separator bytes belong to no document.
class SeparatorSplit {
 public:
  SeparatorSplit(const uint8_t* data, size_t len, const SubstringFinder& finder)
      : data_(data), len_(len), finder_(finder) {}
  // The next document, or nothing at the end.
  std::optional<std::span<const uint8_t>> next();

 private:
  const uint8_t* data_;
  size_t len_;
  const SubstringFinder& finder_;
  size_t pos_ = 0;
  bool finished_ = false;
};

inline SeparatorSplit separator_split(const uint8_t* data, size_t len,
                                      const SubstringFinder& finder) {
  return SeparatorSplit(data, len, finder);
}

// ---- Document-aligned pieces -----------------------------------------------------------------

// The first occurrence at or after `from` that the split of data[s, len) takes, where `s` is a
// place the split of the whole span resumes at (its start, or just after an occurrence it took);
// len when there is none.
size_t taken_occurrence(const uint8_t* data, size_t len, const SubstringFinder& finder, size_t s,
                        size_t from);

struct PieceRange {
  size_t start;
  size_t end;
};

// Cuts a span into consecutive pieces of at least `min_piece` bytes (but the last) that each hold
// whole documents, so that the documents of all pieces, in order, are those of the whole span.
// JSON Lines pieces end just after a line feed; separated text is cut at a separator occurrence
// that the whole-span split takes, whose bytes belong to neither piece; other text is one piece.
// Never empty: an empty span is the single range (0, 0).
std::vector<PieceRange> split_at_document_boundaries(const uint8_t* data, size_t len,
                                                     const SourceKind& kind, size_t min_piece);

// A piece of one file of a call: the file's index in the list and a range of its bytes.
struct FilePieceRange {
  size_t file;
  PieceRange range;
};

// The pieces of every file, files in order and each file's pieces in span order; an empty file
// gives one empty piece.
std::vector<FilePieceRange> file_chunk_pieces(const std::vector<std::span<const uint8_t>>& views,
                                              const SourceKind& kind, size_t min_piece);

}  // namespace vornalith
