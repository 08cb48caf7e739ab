// Reading whole files, with the operating system's error texts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vornalith {

// An open file descriptor (or -1), closed when the object goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  ~FileDescriptor();
  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "<the system's text> (os error N)".
std::string os_error_text(int os_error);

struct FileReadFailure {
  std::string text;  // the system's error text, or why the path was refused
  bool at_open;      // the file could not be opened (rather than read)
};

// The size an open file `fd` (whose fstat is `st`) is read up to: a regular file's size as the
// system reports it. Nothing for a file read to its end, as a pipe is: one that is not regular, a
// regular file that reports size 0, and any file of procfs or sysfs, whose reported sizes say
// nothing of what the files hold (procfs reports 0, sysfs a page).
std::optional<uint64_t> size_to_read(int fd, const struct stat& st);

// Reads the whole file into `text`; false with `failure` filled in. A path holding a NUL byte is
// refused: the system would see only the part before it, another file.
bool read_whole_file(const std::string& path, std::string& text, FileReadFailure& failure);

}  // namespace vornalith
