/*
 * Maps a file read-only and shared into memory and owns that mapping. It unmaps on release, on
 * destruction, or when another mapping is move-assigned over it. open drops any earlier mapping
 * first, then opens, stats and maps the file. It closes the descriptor on every path, since the
 * mapping stays valid without it.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/file.h"

namespace vornalith {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The current mapping is unmapped before the other's is taken over; otherwise it would never
    // be unmapped.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  // Reset after unmapping so a later release or the destructor does nothing more.
  data_ = nullptr;
  size_ = 0;
}

bool MappedFile::open(const std::string& path, std::string& error) {
  release();
  if (path.find('\0') != std::string::npos) {
    // The system would see only the part before it: another file.
    error = "path contains a NUL byte";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = os_error_text(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
    ::close(fd);
    return false;
  }
  // mmap refuses a zero length, so an empty file keeps a null pointer and size 0, which bytes()
  // shows as an empty view.
  if (st.st_size > 0) {
    void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      error = os_error_text(errno);
      ::close(fd);
      return false;
    }
    data_ = data;
    size_ = size_t(st.st_size);
  }
  ::close(fd);
  return true;
}

}  // namespace vornalith
