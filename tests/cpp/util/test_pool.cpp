#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/pool.h"
#include "util/process.h"

namespace vornalith {
namespace {

// Every way of running work on the pool, each index exactly once, for counts around the thread
// count and far above it.
TEST(Pool, EveryJobAndRangeRunsOnce) {
  const size_t threads = pool::thread_count();
  for (const size_t count : {size_t(0), size_t(1), threads, threads + 1, size_t(10000)}) {
    std::vector<std::atomic<int>> runs(count);
    pool::run_jobs(count, [&](size_t i) { runs[i]++; });
    pool::run_jobs_with_caller(count, threads, [&](size_t i) { runs[i]++; });
    pool::parallel_for(count, [&](size_t begin, size_t end) {
      ASSERT_LT(begin, end);
      for (size_t i = begin; i < end; ++i) runs[i]++;
    });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 3) << "count " << count;
  }
}

TEST(Pool, FirstFailureIsRaisedOnceEveryJobHasRun) {
  std::atomic<size_t> ran{0};
  EXPECT_THROW(pool::run_jobs(64,
                              [&](size_t i) {
                                ran++;
                                if (i % 8 == 3) throw std::runtime_error("job failed");
                              }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 64u);
  EXPECT_THROW(pool::parallel_for(64,
                                  [](size_t begin, size_t) {
                                    if (begin == 0) throw std::runtime_error("range failed");
                                  }),
               std::runtime_error);
}

// Jobs that wait for jobs of their own: more waiting jobs than threads must still finish.
TEST(Pool, NestedWorkFinishes) {
  const size_t outer = pool::thread_count() * 3;
  std::atomic<size_t> inner_runs{0};
  pool::run_jobs(outer, [&](size_t) {
    pool::run_jobs(4, [&](size_t) { inner_runs++; });
    pool::parallel_for(100, [&](size_t begin, size_t end) { inner_runs += end - begin; });
  });
  EXPECT_EQ(inner_runs.load(), outer * 104);
}

TEST(Pool, DetachedJobRuns) {
  std::atomic<bool> ran{false};
  pool::detach([&] { ran = true; });
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran.load());
}

// The child of a fork has none of the parent's pool threads, and may be forked while they work:
// its first use builds a pool of its own.
TEST(Pool, ServesTheChildOfAFork) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) pool::run_jobs(pool::thread_count(), [](size_t) {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t parent = this_process_id();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child with SIGALRM
    std::atomic<size_t> sum{0};
    pool::run_jobs(100, [&](size_t i) { sum += i; });
    pool::parallel_for(100, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) sum += i;
    });
    const bool own_id = this_process_id() != parent;
    ::_exit(sum == 2 * 4950 && own_id ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  stop = true;
  busy.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(this_process_id(), parent);
}

}  // namespace
}  // namespace vornalith
