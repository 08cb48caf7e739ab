// The growable id array that encoders append to. Growing it does not zero the new places: the
// encode loop writes ids speculatively past the real length and trims afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace vornalith {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no zeroing
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using TokenIds = std::vector<uint32_t, DefaultInitAllocator<uint32_t>>;

}  // namespace vornalith
