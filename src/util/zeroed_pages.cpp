#include "util/zeroed_pages.h"

#include <sys/mman.h>

#include <cstdint>

#include "util/error.h"

namespace vornalith {

namespace {

// The huge-page size of x86-64; the table starts on such a boundary so that it can use them.
constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

void* zeroed_pages(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t mapped = bytes + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) out_of_memory();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  // Give the unaligned head and the unused tail back.
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t tail = (start + mapped) - (aligned + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* table = reinterpret_cast<void*>(aligned);
  ::madvise(table, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the table still works
  return table;
}

void ZeroedPagesDeleter::operator()(void* p) const noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace vornalith
