#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "util/pool.h"
#include "util/process_end.h"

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

}  // namespace
}  // namespace vornalith
