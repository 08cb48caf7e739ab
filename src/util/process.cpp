#include "util/process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace vornalith {

namespace {

// The id of the process that wrote it, or 0. Lives alone on a page that a fork leaves zeroed in
// the child, so a child sees 0 and learns its own id on its first call.
struct KnownProcess {
  std::atomic<uint64_t> id{0};
};

KnownProcess* map_known_process() {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (::madvise(p, page, MADV_WIPEONFORK) != 0) {
    ::munmap(p, page);
    return nullptr;
  }
  return new (p) KnownProcess;
}

}  // namespace

uint64_t this_process_id() {
  // Set up in the first process that asks; a child inherits the pointer and a zeroed page.
  static KnownProcess* const known = map_known_process();
  if (known == nullptr) return uint64_t(::getpid());
  uint64_t id = known->id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = uint64_t(::getpid());
    known->id.store(id, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace vornalith
