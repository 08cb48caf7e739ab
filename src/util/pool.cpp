#include "util/pool.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/process.h"
#include "util/process_end.h"

namespace vornalith::pool {

namespace {

size_t processor_count() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return size_t(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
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

// An idle pool thread polls the queue this many times before it sleeps: the jobs of a run of
// pool calls (the batches of a stream, the merges of a training) come microseconds apart, and
// waking a sleeping thread costs more than that.
constexpr int kIdleSpins = 4000;
// A caller spins this many times on the completion count before sleeping on it: the jobs left to
// other threads at that point are usually about to end.
constexpr int kSpinsBeforeSleep = 2000;

using Task = std::function<void()>;

// A fixed set of threads serving one queue of tasks in order of arrival, one pool per process
// (the_pool). Threads are started once and never end; the pool is never destroyed, since its
// threads may still run detached tasks while the process exits. Once the process's end has begun
// (util/process_end.h) a thread parks instead of starting another task.
class Pool {
 public:
  explicit Pool(size_t threads) : threads_(threads) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t threads() const { return threads_; }
  bool serves_this_thread() const { return current_ == this; }

  void start_once() {
    std::call_once(started_, [this] { start(); });
  }

  // Queues `copies` runs of `task`: all of them, or none when memory is refused (the caller then
  // raises std::bad_alloc, and no run of a task the caller has given up on is left queued).
  void push(size_t copies, const Task& task) {
    if (copies == 0) return;
    if (running_.load(std::memory_order_acquire) == 0) {
      for (size_t i = 0; i < copies; ++i) task();
      return;
    }
    Entry entry{std::make_shared<const Task>(task), copies};
    size_t sleepers;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(entry));  // adds the entry whole or leaves the queue as it was
      queued_.fetch_add(copies, std::memory_order_release);
      sleepers = std::min(copies, sleeping_);
    }
    for (size_t i = 0; i < sleepers; ++i) wake_.notify_one();
  }

 private:
  // When the system refuses a thread, the pool keeps those it has; with none at all, tasks run on
  // the thread that queues them.
  void start() {
    size_t started = 0;
    try {
      for (; started < threads_; ++started) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
    running_.store(started, std::memory_order_release);
  }

  // One queued task and the number of its runs still to start. Taking a run copies a shared
  // pointer, which cannot fail.
  struct Entry {
    std::shared_ptr<const Task> task;
    size_t copies;
  };

  void serve() {
    current_ = this;
    for (;;) {
      const std::shared_ptr<const Task> task = take();
      const process_end::Working working;
      (*task)();
    }
  }

  std::shared_ptr<const Task> take() {
    for (int spin = 0; spin < kIdleSpins; ++spin) {
      if (queued_.load(std::memory_order_acquire) != 0) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!queue_.empty()) return pop_locked();
      }
      _mm_pause();
    }
    std::unique_lock<std::mutex> hold(lock_);
    ++sleeping_;
    wake_.wait(hold, [this] { return !queue_.empty(); });
    --sleeping_;
    return pop_locked();
  }

  std::shared_ptr<const Task> pop_locked() {
    Entry& front = queue_.front();
    std::shared_ptr<const Task> task = front.task;
    if (--front.copies == 0) queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return task;
  }

  static thread_local const Pool* current_;  // the pool this thread serves, if any

  size_t threads_;
  std::once_flag started_;
  std::atomic<size_t> running_{0};  // threads started
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::atomic<size_t> queued_{0};  // runs queued, polled without the lock by idle threads
  size_t sleeping_ = 0;
};

thread_local const Pool* Pool::current_ = nullptr;

PerProcess<Pool> g_pool;

Pool& the_pool() {
  Pool& pool = g_pool.get([] { return Pool(configured_threads()); });
  pool.start_once();
  return pool;
}

// The jobs of one call. Queued tasks hold it by shared pointer: a task that starts after every
// job was claimed finds nothing to do and only touches this state, even after the call returned.
struct JobGroup {
  const std::function<void(size_t)>* job;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex failure_lock;
  std::exception_ptr first_failure;

  // Claims and runs jobs until none is left; once the process's end has begun, claims none.
  void work() {
    for (;;) {
      process_end::checkpoint();
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*job)(i);
      } catch (...) {
        const std::lock_guard<std::mutex> g(failure_lock);
        if (!first_failure) first_failure = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
    }
  }

  // Waits for every job, then raises the first failure again.
  void wait() {
    for (int spin = 0;; ++spin) {
      const size_t seen = done.load(std::memory_order_acquire);
      if (seen == count) break;
      if (spin < kSpinsBeforeSleep) {
        _mm_pause();
      } else {
        // Jobs left unclaimed when the process's end began never end: the end must not wait.
        const process_end::Waiting waiting;
        done.wait(seen, std::memory_order_acquire);
      }
    }
    if (first_failure) std::rethrow_exception(first_failure);
  }
};

// Runs the jobs on `helpers` pool threads and, when `caller_works`, on the calling thread too.
void run_group(size_t count, size_t helpers, bool caller_works,
               const std::function<void(size_t)>& job) {
  if (count == 0) return;
  auto group = std::make_shared<JobGroup>();
  group->job = &job;
  group->count = count;
  if (helpers > 0) the_pool().push(helpers, [group] { group->work(); });
  if (caller_works) group->work();
  group->wait();
}

}  // namespace

size_t max_pool_threads(size_t processors) {
  return std::min(kThreadsPerProcessor * processors, kMaxPoolThreads);
}

size_t thread_count() { return the_pool().threads(); }

void run_jobs(size_t count, const std::function<void(size_t)>& job) {
  Pool& p = the_pool();
  // A pool thread that only waited would keep a thread from the jobs it waits for: it runs them
  // too.
  const bool from_pool = p.serves_this_thread();
  run_group(count, std::min(count, p.threads()), from_pool, job);
}

void run_jobs_with_caller(size_t count, size_t helpers, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  // The caller is one of the workers: with every pool thread helping as well, one thread too many
  // would compete for the processors.
  helpers = std::min({helpers, count - 1, the_pool().threads() - 1});
  run_group(count, helpers, /*caller_works=*/true, job);
}

namespace {

// Ranges per thread: enough that a thread whose ranges were slow is helped by the others.
constexpr size_t kRangesPerThread = 4;

}  // namespace

void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  const size_t threads = the_pool().threads();
  const size_t ranges = std::min(count, threads * kRangesPerThread);
  run_jobs_with_caller(ranges, threads, [&](size_t r) {
    body(count * r / ranges, count * (r + 1) / ranges);
  });
}

void detach(std::function<void()> job) { the_pool().push(1, job); }

}  // namespace vornalith::pool
