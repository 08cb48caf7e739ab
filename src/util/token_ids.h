// The growable id array that encoders append to and that results hand to numpy without copying.
// It lives in malloc'd memory, so a buffer reserved up front can be adopted and shrunk in place,
// and growing it does not zero the new places: the encode loop writes ids speculatively past the
// real length and trims afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace vornalith {

[[noreturn]] void out_of_memory();

class TokenIds {
 public:
  TokenIds() = default;
  TokenIds(std::initializer_list<uint32_t> ids) { insert(end(), ids.begin(), ids.end()); }
  TokenIds(const TokenIds&) = delete;
  TokenIds& operator=(const TokenIds&) = delete;
  TokenIds(TokenIds&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  TokenIds& operator=(TokenIds&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~TokenIds() { std::free(data_); }

  // Takes over a malloc'd buffer of `capacity` ids whose first `size` are written.
  static TokenIds adopt(uint32_t* data, size_t size, size_t capacity) {
    TokenIds t;
    t.data_ = data;
    t.size_ = size;
    t.capacity_ = capacity;
    return t;
  }
  // Gives up the buffer (to be released with std::free).
  uint32_t* release() {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

  uint32_t* data() { return data_; }
  const uint32_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint32_t* begin() { return data_; }
  uint32_t* end() { return data_ + size_; }
  const uint32_t* begin() const { return data_; }
  const uint32_t* end() const { return data_ + size_; }
  uint32_t& operator[](size_t i) { return data_[i]; }
  uint32_t operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // New places are left unwritten.
  void resize(size_t n) {
    if (n > capacity_) reallocate(grown(n));
    size_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(uint32_t id) {
    if (size_ == capacity_) reallocate(grown(size_ + 1));
    data_[size_++] = id;
  }
  // Appends [first, last); only appending at the end is supported.
  template <class It>
  void insert(uint32_t* /*at end()*/, It first, It last) {
    const size_t n = size_t(last - first);
    if (size_ + n > capacity_) reallocate(grown(size_ + n));
    uint32_t* out = data_ + size_;
    if constexpr (std::is_convertible_v<It, const uint32_t*>) {
      if (n) std::memcpy(out, &*first, n * sizeof(uint32_t));
    } else {
      for (; first != last; ++first) *out++ = uint32_t(*first);
    }
    size_ += n;
  }
  void shrink_to_fit() {
    if (capacity_ != size_) reallocate(size_);
  }

 private:
  size_t grown(size_t need) const { return need > 2 * capacity_ ? need : 2 * capacity_; }
  void reallocate(size_t n) {
    if (n == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    void* p = std::realloc(data_, n * sizeof(uint32_t));
    if (!p) out_of_memory();
    data_ = static_cast<uint32_t*>(p);
    capacity_ = n;
  }

  uint32_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vornalith
