// The process-wide thread pool, created on first use and kept for the life of the process. Its
// size comes from VORNALITH_NUM_THREADS when that is a positive integer of at most
// max_pool_threads, else from the number of processors this process may run on. Nothing here
// touches Python.
//
// The child of a fork has none of its parent's threads: there the first use builds a pool of its
// own, as in a fresh process, and the parent's copy is left untouched.
//
// Every task runs as native work (util/process_end.h) and each job claimed is a checkpoint: once
// the process's end has begun, no thread starts another task or job, and a call whose jobs are
// left waits for good.
#pragma once

#include <cstddef>
#include <functional>

namespace vornalith::pool {

// More threads than this per processor only cost memory (a worker state each) and switches.
inline constexpr size_t kThreadsPerProcessor = 4;
// A ceiling whatever the processor count: every thread holds a stack and a worker state.
inline constexpr size_t kMaxPoolThreads = 1024;

// The largest VORNALITH_NUM_THREADS honoured with `processors` processors: 4 per processor, at
// most 1024. Larger values fall back to the processor count, like other invalid values.
size_t max_pool_threads(size_t processors);

// The number of pool threads (at least 1).
size_t thread_count();

// Runs job(0) .. job(count - 1) on the pool and waits for all of them. A failing job does not stop
// the others; the first failure is raised again here once every job has ended. A caller outside
// the pool only waits; a pool thread that calls this runs jobs too.
void run_jobs(size_t count, const std::function<void(size_t)>& job);

// The same for short jobs: the calling thread takes part, claiming jobs one at a time alongside
// at most `helpers` pool threads (waking a pool thread costs more than a few microseconds of
// work), then waits for the jobs they claimed. The first failure is raised again.
void run_jobs_with_caller(size_t count, size_t helpers, const std::function<void(size_t)>& job);

// Calls body(begin, end) over subranges of [0, count) that together cover it, on the pool and the
// calling thread; a few ranges per thread, so that uneven ranges still finish together, and never
// finer than one index per range.
void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body);

// Runs `job` on the pool without waiting for it (used to free large buffers off the caller's
// path). The job must not fail.
void detach(std::function<void()> job);

}  // namespace vornalith::pool
