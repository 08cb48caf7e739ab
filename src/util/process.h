// Which process this is, cheaply enough to ask on every call. State kept in memory (a thread pool,
// the locks and caches of an object) belongs to the process that made it: the child of a fork
// inherits a copy of it without the threads that were using it, whose locks may be held for good.
// Code that keeps such state records the process it was made in and starts afresh in another.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornalith {

// A token naming this process: 64 random bits drawn on the first call in each process and kept in
// memory that the system wipes in the child of a fork, so a child draws its own. Unlike the
// process id, it is never given again to a later process. Where the system cannot wipe memory at
// fork, it is the process id, asked every time.
uint64_t this_process_id();

// A process-wide object made on first use in each process: the child of a fork makes its own, and
// leaves the copy of its parent's untouched. Never destroyed (threads may still use it while the
// process exits). Constant-initialised, so it can be a plain global.
template <class T>
class PerProcess {
 public:
  // The object of this process, made by make() when there is none yet.
  template <class Make>
  T& get(Make&& make) {
    const uint64_t process = this_process_id();
    Entry* entry = current_.load(std::memory_order_acquire);
    if (entry != nullptr && entry->process == process) [[likely]] return entry->value;
    auto* fresh = new Entry{process, make()};
    if (current_.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) {
      return fresh->value;
    }
    delete fresh;  // another thread of this process made one first
    return entry->value;
  }

 private:
  struct Entry {
    uint64_t process;
    T value;
  };
  std::atomic<Entry*> current_{nullptr};
};

}  // namespace vornalith
