// Large zero-filled tables taken straight from the system: pages are zeroed on first touch, so a
// table that is mostly never touched costs nothing, and the table asks for huge pages, so random
// probes into it do not miss the address-translation cache at every step.
#pragma once

#include <cstddef>
#include <memory>

namespace vornalith {

struct ZeroedPagesDeleter {
  size_t bytes = 0;
  void operator()(void* p) const noexcept;
};

template <class T>
using ZeroedArray = std::unique_ptr<T[], ZeroedPagesDeleter>;

// `bytes` of zero-filled memory aligned to the huge-page size; ends the process when the system
// has no memory left.
void* zeroed_pages(size_t bytes);

template <class T>
ZeroedArray<T> zeroed_array(size_t count) {
  const size_t bytes = count * sizeof(T);
  return ZeroedArray<T>(static_cast<T*>(zeroed_pages(bytes)), ZeroedPagesDeleter{bytes});
}

}  // namespace vornalith
