#include "util/kept_ids.h"

#include <mutex>
#include <utility>
#include <vector>

#include "util/process.h"

namespace vornalith::kept_ids {

namespace {

struct Kept {
  std::mutex lock;
  std::vector<TokenIds> buffers;
};

// Never destroyed: an array may give its buffer back while the process exits. The child of a fork
// keeps its own (a thread of the parent may have held the lock).
PerProcess<Kept> g_kept;

Kept& kept() {
  return g_kept.get([] { return Kept(); });
}

}  // namespace

TokenIds take(size_t ids) {
  TokenIds buffer;
  {
    Kept& k = kept();
    const std::lock_guard<std::mutex> hold(k.lock);
    if (!k.buffers.empty()) {
      // The largest: the one most likely to need no growth.
      size_t best = 0;
      for (size_t i = 1; i < k.buffers.size(); ++i) {
        if (k.buffers[i].capacity() > k.buffers[best].capacity()) best = i;
      }
      buffer = std::move(k.buffers[best]);
      k.buffers.erase(k.buffers.begin() + std::ptrdiff_t(best));
    }
  }
  buffer.clear();
  if (buffer.capacity() >= ids) return buffer;
  // Grown in place where it can be: the pages written before stay mapped either way.
  uint32_t* old = buffer.release();
  void* p = std::realloc(old, ids * sizeof(uint32_t));
  if (p == nullptr) {
    std::free(old);
    return TokenIds();
  }
  return TokenIds::adopt(static_cast<uint32_t*>(p), 0, ids);
}

void give_back(TokenIds ids) {
  const size_t bytes = ids.capacity() * sizeof(uint32_t);
  if (bytes < kMinKeptBytes || bytes > kMaxKeptBytes) return;
  Kept& k = kept();
  const std::lock_guard<std::mutex> hold(k.lock);
  if (k.buffers.size() < kKeptBuffers) k.buffers.push_back(std::move(ids));
}

}  // namespace vornalith::kept_ids
