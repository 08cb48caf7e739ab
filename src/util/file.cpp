/*
 * Reads whole files into a string through POSIX calls and formats system error numbers as text.
 * read_whole_file opens the path and asks size_to_read whether fstat's size can size the buffer.
 * It then reads to end of file, doubling the buffer whenever it fills. A failure comes back as a
 * FileReadFailure that tells an open failure from a read failure.
 */
#include "util/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vornalith {

FileDescriptor::~FileDescriptor() {
  // A descriptor of -1, from a failed open or a release, is not closed.
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int os_error) {
  return std::generic_category().message(os_error) + " (os error " + std::to_string(os_error) +
         ")";
}

namespace {

constexpr size_t kFirstReadSize = 64 * 1024;  // for files that do not report their size

}  // namespace

std::optional<uint64_t> size_to_read(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  // A file system that cannot be asked leaves the reported size trusted.
  struct statfs fs;
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    return std::nullopt;
  }
  return uint64_t(st.st_size);
}

bool read_whole_file(const std::string& path, std::string& text, FileReadFailure& failure) {
  if (path.find('\0') != std::string::npos) {
    failure = {"path contains a NUL byte", true};
    return false;
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    failure = {os_error_text(errno), true};
    return false;
  }
  size_t capacity = kFirstReadSize;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0) {
    if (const std::optional<uint64_t> size = size_to_read(fd.get(), st)) {
      // A file still at its reported size fills all but the last byte, so the next read returns 0
      // without a resize. A file that grew meanwhile triggers the doubling.
      capacity = size_t(*size) + 1;  // one more byte so that the end of file needs no growth
    }
  }
  text.assign(capacity, '\0');
  size_t used = 0;
  for (;;) {
    // Growing only when full means read always gets at least one free byte; a zero-length request
    // would return 0 and look like end of file.
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = {os_error_text(errno), false};
      return false;
    }
    if (got == 0) break;
    used += size_t(got);
  }
  // Drops the zero-filled spare capacity beyond what was read.
  text.resize(used);
  return true;
}

}  // namespace vornalith
