#include "util/pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>

namespace vornalith::pool {

namespace {

size_t processor_count() {
  const int n = tbb::info::default_concurrency();
  return n > 0 ? size_t(n) : 1;
}

size_t configured_threads() {
  const size_t processors = processor_count();
  if (const char* v = std::getenv("VORNALITH_NUM_THREADS"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    const bool number = end && *end == '\0' && errno == 0;
    if (number && n > 0 && uint64_t(n) <= max_pool_threads(processors)) return size_t(n);
  }
  return processors;
}

struct Pool {
  size_t threads;
  // Lets the scheduler start one worker per arena slot (plus the threads that wait on it).
  std::unique_ptr<tbb::global_control> limit;
  std::unique_ptr<tbb::task_arena> arena;
};

Pool& the_pool() {
  // Never destroyed: pool threads may still run detached jobs while the process exits.
  static Pool* pool = [] {
    auto* p = new Pool;
    p->threads = configured_threads();
    p->limit = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism,
        std::max<size_t>(p->threads + 1, size_t(tbb::info::default_concurrency())));
    // Every slot belongs to a worker: callers from outside wait instead of taking part.
    p->arena = std::make_unique<tbb::task_arena>(int(p->threads), 0);
    p->arena->initialize();
    return p;
  }();
  return *pool;
}

bool on_pool_thread() {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

}  // namespace

size_t max_pool_threads(size_t processors) {
  return std::min(kThreadsPerProcessor * processors, kMaxPoolThreads);
}

size_t thread_count() { return the_pool().threads; }

void run_jobs(size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  Pool& p = the_pool();
  std::exception_ptr first_failure;
  std::mutex failure_lock;
  auto guarded = [&](size_t i) {
    try {
      job(i);
    } catch (...) {
      std::lock_guard<std::mutex> g(failure_lock);
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  if (on_pool_thread()) {
    tbb::task_group group;
    for (size_t i = 0; i < count; ++i) group.run([&guarded, i] { guarded(i); });
    group.wait();
  } else {
    std::latch done{std::ptrdiff_t(count)};
    for (size_t i = 0; i < count; ++i) {
      p.arena->enqueue([&guarded, &done, i] {
        guarded(i);
        done.count_down();
      });
    }
    done.wait();
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

namespace {

// The jobs of one run_jobs_with_caller call. Pool threads hold it by shared pointer: a helper
// that starts after every job was claimed finds nothing to do and only touches this state.
struct SharedJobs {
  const std::function<void(size_t)>* job;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex failure_lock;
  std::exception_ptr first_failure;

  // Claims and runs jobs until none is left.
  void work() {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*job)(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(failure_lock);
        if (!first_failure) first_failure = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
    }
  }
};

// Spins this many times on the completion count before sleeping on it: the jobs left to pool
// threads at that point are usually about to end.
constexpr int kSpinsBeforeSleep = 2000;

}  // namespace

void run_jobs_with_caller(size_t count, size_t helpers, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  auto shared = std::make_shared<SharedJobs>();
  shared->job = &job;
  shared->count = count;
  Pool& p = the_pool();
  // The caller is one of the workers: with every pool thread helping as well, one thread too many
  // would compete for the processors.
  helpers = std::min({helpers, count - 1, p.threads - 1});
  for (size_t h = 0; h < helpers; ++h) p.arena->enqueue([shared] { shared->work(); });
  shared->work();
  for (int spin = 0;; ++spin) {
    const size_t seen = shared->done.load(std::memory_order_acquire);
    if (seen == count) break;
    if (spin < kSpinsBeforeSleep) {
      _mm_pause();
    } else {
      shared->done.wait(seen, std::memory_order_acquire);
    }
  }
  if (shared->first_failure) std::rethrow_exception(shared->first_failure);
}

void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  the_pool().arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

void detach(std::function<void()> job) { the_pool().arena->enqueue(std::move(job)); }

}  // namespace vornalith::pool
