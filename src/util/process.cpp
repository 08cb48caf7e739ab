#include "util/process.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace vornalith {

namespace {

// The token of the process that wrote it, or 0. Lives alone on a page that a fork leaves zeroed in
// the child, so a child sees 0 and draws its own token on its first call.
struct KnownProcess {
  std::atomic<uint64_t> token{0};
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

// 64 random bits, never 0. A process id would not do: ids are reused, and a descendant given the
// id of an ancestor that has exited would take that ancestor's state (a pool without threads) for
// its own.
uint64_t draw_token() {
  uint64_t token = 0;
  ssize_t got;
  do {
    got = ::getrandom(&token, sizeof token, 0);
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(sizeof token)) {  // no random source: the id and the clock, mixed
    token = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^
            uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return token != 0 ? token : 1;
}

}  // namespace

uint64_t this_process_id() {
  // Set up in the first process that asks; a child inherits the pointer and a zeroed page.
  static KnownProcess* const known = map_known_process();
  if (known == nullptr) return uint64_t(::getpid());
  uint64_t token = known->token.load(std::memory_order_relaxed);
  if (token == 0) {
    // Threads of one process that ask at once agree on the first token stored.
    uint64_t expected = 0;
    token = draw_token();
    if (!known->token.compare_exchange_strong(expected, token, std::memory_order_relaxed)) {
      token = expected;
    }
  }
  return token;
}

}  // namespace vornalith
