// A whole file mapped read-only into memory (shared, with the length it has when mapped), for
// the length of one call. An empty file is an empty view without a mapping.
#pragma once

#include <string>
#include <string_view>

namespace vornalith {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Opens and maps the file; the descriptor is closed once the mapping exists. False with the
  // system's error text (or why the path was refused) in `error`.
  bool open(const std::string& path, std::string& error);

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void release();

  void* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace vornalith
