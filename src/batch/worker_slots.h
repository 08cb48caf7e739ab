// Per-worker encoder states that persist across calls, for an object whose batch calls may run at
// once: one slot per pool thread (created on the first parallel use) plus a main slot for the
// serial paths. A slot is a lock over an optional state; a worker takes the first slot it can lock
// without waiting (yielding when all are busy), makes sure the slot holds a usable state, and
// releases it when its work is done. A state that an exception unwound through is poisoned: every
// later holder discards it and makes a fresh one, so a failed call never leaves a half-updated
// state behind. States only hold caches: which one a piece of work gets never changes its result.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/pool.h"
#include "util/process_end.h"

namespace vornalith {

template <class State>
struct StateSlot {
  std::mutex lock;
  bool poisoned = false;
  std::optional<State> state;
};

template <class State>
class StateSlots {
 public:
  StateSlots() = default;
  StateSlots(const StateSlots&) = delete;
  StateSlots& operator=(const StateSlots&) = delete;

  StateSlot<State>& main() { return main_; }

  // The worker slots, created once, on first use, one per pool thread.
  StateSlot<State>* workers(size_t& count) {
    std::call_once(once_, [this] {
      count_ = pool::thread_count();
      workers_ = std::make_unique<StateSlot<State>[]>(count_);
    });
    count = count_;
    return workers_.get();
  }
  bool workers_created() const { return count_ != 0; }

 private:
  std::once_flag once_;
  std::unique_ptr<StateSlot<State>[]> workers_;
  size_t count_ = 0;
  StateSlot<State> main_;
};

// Exclusive use of a slot's state, made (with `make()`) when missing or poisoned. Releasing it
// while an exception unwinds poisons the slot.
template <class State>
class HeldState {
 public:
  template <class Make>
  HeldState(StateSlot<State>& slot, std::unique_lock<std::mutex> lock, Make&& make)
      : slot_(slot), lock_(std::move(lock)), unwinding_at_entry_(std::uncaught_exceptions()) {
    if (slot_.poisoned) slot_.state.reset();
    if (!slot_.state) slot_.state.emplace(make());
  }
  ~HeldState() {
    if (std::uncaught_exceptions() > unwinding_at_entry_) slot_.poisoned = true;
  }
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  State& get() { return *slot_.state; }

 private:
  StateSlot<State>& slot_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_at_entry_;
};

// Runs work(state) on the main slot, waiting for its lock. A serial call holds it throughout and
// may be parked with it at the process's end, so the wait is one the end need not wait for.
template <class State, class Make, class Work>
auto run_on_main_state(StateSlots<State>& slots, Make&& make, Work&& work) {
  StateSlot<State>& main = slots.main();
  std::unique_lock<std::mutex> lock(main.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    const process_end::Waiting waiting;
    lock.lock();
  }
  HeldState<State> held(main, std::move(lock), make);
  return work(held.get());
}

// Runs work(state) on the first worker slot that can be locked without waiting; when every slot
// is busy, yields and scans again (a wait, as above: their holders may be parked).
template <class State, class Make, class Work>
auto run_on_worker_state(StateSlots<State>& slots, Make&& make, Work&& work) {
  size_t count = 0;
  StateSlot<State>* workers = slots.workers(count);
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      std::unique_lock<std::mutex> lock(workers[i].lock, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      HeldState<State> held(workers[i], std::move(lock), make);
      return work(held.get());
    }
    const process_end::Waiting waiting;
    std::this_thread::yield();
  }
}

}  // namespace vornalith
