#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "util/pool.h"
#include "util/process_end.h"
#include "util/utf8.h"

namespace vornalith {
namespace {

using namespace std::chrono_literals;

// The end of a process cannot be taken back: each case runs in a child, which reports by its exit
// status (a hang ends it with SIGALRM).
void expect_in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The end during a call of many jobs from a thread at work: it returns although the call never
// will, and no job starts or goes on after it. With `checkpoint_inside`, each job has a checkpoint
// in its middle (as a serial walk has at each document), so jobs the caller waits for never end;
// without, each job the end found under way has finished.
void end_during_a_call(bool caller_works, bool checkpoint_inside) {
  expect_in_child([=] {
    constexpr size_t kJobs = 100000;
    std::atomic<size_t> started{0}, finished{0};
    auto job = [&](size_t) {
      started++;
      std::this_thread::sleep_for(1ms);
      if (checkpoint_inside) process_end::checkpoint();
      std::this_thread::sleep_for(1ms);
      finished++;
    };
    std::thread([&] {
      const process_end::Working working;
      if (caller_works) {
        pool::run_jobs_with_caller(kJobs, pool::thread_count(), job);
      } else {
        pool::run_jobs(kJobs, job);
      }
    }).detach();
    while (started.load() < 2 * pool::thread_count()) std::this_thread::yield();
    process_end::begin();
    const size_t started_at_end = started.load(), finished_at_end = finished.load();
    std::this_thread::sleep_for(50ms);
    return started_at_end < kJobs && started.load() == started_at_end &&
           finished.load() == finished_at_end &&
           (checkpoint_inside || finished_at_end == started_at_end);
  });
}

TEST(ProcessEnd, WaitsOnlyForTheJobsUnderWay) {
  end_during_a_call(/*caller_works=*/true, /*checkpoint_inside=*/false);
  end_during_a_call(/*caller_works=*/false, /*checkpoint_inside=*/false);
}

TEST(ProcessEnd, DoesNotWaitForACallerWaitingForJobsThatNeverEnd) {
  end_during_a_call(/*caller_works=*/false, /*checkpoint_inside=*/true);
  end_during_a_call(/*caller_works=*/true, /*checkpoint_inside=*/true);
}

// A thread inside a wait that lasts does not hold up the end, and parks when the wait is over.
TEST(ProcessEnd, AThreadBackFromAWaitParks) {
  expect_in_child([] {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::atomic<bool> read{false};
    std::thread([&] {
      const process_end::Working working;
      char c;
      {
        const process_end::Waiting waiting;
        if (::read(fds[0], &c, 1) != 1) return;
      }
      read = true;
    }).detach();
    std::this_thread::sleep_for(20ms);
    process_end::begin();
    if (::write(fds[1], "x", 1) != 1) return false;
    std::this_thread::sleep_for(50ms);
    return !read.load();
  });
}

// What exit() does to work still going on: it destroys simdjson's static choice of kernel, and a
// thread that validates UTF-8 after that calls a pure virtual function. Each case runs in a fresh
// run of this program (the "threadsafe" death test style), where nothing has used simdjson yet: a
// slow step registered first runs last in exit(), after that destruction, while the pool works.
[[noreturn]] void exit_while_the_pool_validates(bool end_begins) {
  std::atexit([] { std::this_thread::sleep_for(300ms); });
  static const std::vector<uint8_t>* const text = new std::vector<uint8_t>(64 << 10, 'a');
  static std::atomic<size_t>* const validated = new std::atomic<size_t>(0);  // both outlive exit()
  std::thread([] {
    const process_end::Working working;
    for (;;) {
      pool::parallel_for(64, [](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          find_utf8_error(text->data(), text->size());
          (*validated)++;
        }
      });
    }
  }).detach();
  while (validated->load() < 1000) std::this_thread::yield();
  if (end_begins) process_end::begin();
  std::exit(3);
}

TEST(ProcessEnd, ExitDuringWorkAbortsUnlessTheEndBeganFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_the_pool_validates(false), testing::KilledBySignal(SIGABRT),
              "pure virtual method called");
  EXPECT_EXIT(exit_while_the_pool_validates(true), testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace vornalith
