#include "util/process_end.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "util/process.h"

namespace vornalith::process_end {

namespace {

std::atomic<bool> g_begun{false};

// The threads of this process at work: in a Working section and not waiting.
struct AtWork {
  std::atomic<size_t> threads{0};
};

PerProcess<AtWork> g_at_work;

std::atomic<size_t>& threads_at_work() {
  return g_at_work.get([] { return AtWork{}; }).threads;
}

struct ThreadState {
  size_t depth = 0;                        // Working sections open on this thread
  std::atomic<size_t>* counted = nullptr;  // the count this thread is in, while it is in one
};

thread_local ThreadState t_state;

// Counting in, then reading the flag, against begin()'s setting the flag, then reading the count
// (all sequentially consistent): either this thread sees the end has begun, or begin() sees it
// counted and waits for it.
void count_in() {
  t_state.counted = &threads_at_work();
  t_state.counted->fetch_add(1);
  if (g_begun.load()) park();
}

void count_out() {
  std::atomic<size_t>* counted = std::exchange(t_state.counted, nullptr);
  // Only the last one out wakes begin(), which sleeps until the count is 0.
  if (counted->fetch_sub(1) == 1 && g_begun.load()) counted->notify_all();
}

}  // namespace

Working::Working() {
  if (t_state.depth == 0) count_in();  // may throw (the first in a process allocates its count)
  ++t_state.depth;
}

Working::~Working() {
  if (--t_state.depth == 0 && t_state.counted != nullptr) count_out();
}

Waiting::Waiting() : was_counted_(t_state.counted != nullptr) {
  if (was_counted_) count_out();
}

Waiting::~Waiting() {
  if (was_counted_) {
    count_in();
  } else if (g_begun.load(std::memory_order_relaxed)) {
    park();
  }
}

void checkpoint() {
  if (g_begun.load(std::memory_order_relaxed)) [[unlikely]] park();
}

void park() noexcept {
  if (t_state.counted != nullptr) count_out();
  for (;;) ::pause();
}

void begin() noexcept {
  g_begun.store(true);
  std::atomic<size_t>* threads;
  try {
    threads = &threads_at_work();
  } catch (const std::bad_alloc&) {
    return;  // no count was ever made in this process: no thread was at work
  }
  for (size_t n; (n = threads->load()) != 0;) threads->wait(n);
}

bool has_begun() noexcept {
  return g_begun.load();
}

}  // namespace vornalith::process_end
