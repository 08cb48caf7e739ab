// Native work meeting the end of the process. exit() runs the destructors of every loaded
// library's static objects (simdjson's choice of kernel among them) while other threads go on
// running: a thread of ours that touches such an object afterwards aborts the process ("pure
// virtual method called"). So the host says when its end begins (for Python: once the interpreter
// has finalized, before exit()); from then on no thread starts more native work, and the end waits
// only for the pieces of work under way, never for those still to come.
//
// - Native work is what runs while a Working is held: a pool run, a call's section without the
//   interpreter lock. Working nests.
// - Inside it, a wait that may last (a read from a pipe, a slot held by another call, the jobs of
//   other threads) is marked Waiting: the end never waits for a waiting thread.
// - Taking the next piece of work (a job, a chunk, a document) is a checkpoint.
//
// A thread that reaches a checkpoint, enters Working or comes back from a wait once the end has
// begun is parked for good. Checkpoints sit where a thread holds nothing that another thread at
// work waits for other than through Waiting, so parking never holds up the end.
//
// The state is per process: the child of a fork counts its own threads.
#pragma once

namespace vornalith::process_end {

class Working {
 public:
  Working();
  ~Working();
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
};

class Waiting {
 public:
  Waiting();
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  bool was_counted_;
};

// Parks the calling thread for good once the end has begun; otherwise a relaxed load.
void checkpoint();

// Stops the calling thread until the process ends, first leaving the work it was counted in.
[[noreturn]] void park() noexcept;

// The end begins: returns once no thread is at work (each has finished, parked or is waiting).
// Later Working sections park at once. Called by a thread that is not at work.
void begin() noexcept;

// Whether the end has begun. It never ends: native work stays stopped for the life of the process.
bool has_begun() noexcept;

}  // namespace vornalith::process_end
