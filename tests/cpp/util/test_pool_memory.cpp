// The pool when memory is refused while it queues work. A program of its own, since it replaces
// operator new: a thread may arm it to fail that thread's n-th allocation from then on.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <new>

#include "util/pool.h"

namespace {

thread_local long allocations_until_failure = 0;  // 0: every allocation is granted

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornalith {
namespace {

// Returns once every pool thread has been seen free at the same moment: whatever was queued
// before has run by then.
void wait_until_the_pool_is_idle() {
  const size_t threads = pool::thread_count();
  std::barrier meet(static_cast<std::ptrdiff_t>(threads));
  pool::run_jobs(threads, [&](size_t) { meet.arrive_and_wait(); });
}

// A call refused memory while its jobs are queued raises std::bad_alloc with none of them queued:
// a job left behind would run after the call gave up, through a function the caller has freed.
TEST(PoolMemory, ACallRefusedMemoryLeavesNoJobQueued) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "one pool thread queues one run at a time";
  constexpr size_t kJobs = 64;
  pool::run_jobs(kJobs, [](size_t) {});  // the pool is started outside the armed stretch
  bool refused_once = false;
  for (long n = 1; n <= 12; ++n) {
    std::atomic<size_t> runs{0};
    const std::function<void(size_t)> job = [&](size_t) { runs++; };
    bool refused = false;
    allocations_until_failure = n;
    try {
      pool::run_jobs(kJobs, job);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    allocations_until_failure = 0;
    wait_until_the_pool_is_idle();
    EXPECT_EQ(runs.load(), refused ? 0 : kJobs) << "allocation " << n << " refused: " << refused;
    refused_once |= refused;
  }
  EXPECT_TRUE(refused_once);
}

}  // namespace
}  // namespace vornalith
