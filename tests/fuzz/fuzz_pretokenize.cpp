// Fuzz target for the pretokenizers: on valid UTF-8 every path (step and block fill, AVX2 and
// AVX-512 builders, both hashes) must cut alike; on any bytes each must hand out every byte
// exactly once, in order, without reading outside the text (AddressSanitizer watches the reads:
// the text is copied into a buffer of exactly its size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bpe/pretoken_cache.h"
#include "pretokenize/fast/kinds.h"
#include "util/cpu.h"
#include "util/utf8.h"

namespace vornalith {
namespace {

struct Cut {
  const uint8_t* start;
  uint64_t key_lo, key_hi, len;
};

template <class K, KeyHash H, BlockIsa I, bool kBlock>
std::vector<Cut> cuts(const uint8_t* text, size_t len, const PretokenCache& cache) {
  FastPretokenIter it = make_pretoken_iter(0, kBlock);
  PretokenRecord records[kPretokenBufferRecords];
  std::vector<Cut> out;
  for (;;) {
    const ChunkFill fill = kBlock ? block_fill<K, H, I> : step_fill<K, H, I>;
    const size_t n = fill(text, len, it, records, cache.slots(), cache.mask());
    if (n > PRETOKEN_CHUNK) std::abort();
    for (size_t i = 0; i < n; ++i) {
      const PretokenRecord& r = records[i];
      out.push_back({r.start, r.key_lo, r.key_hi, r.key_hi ? r.key_hi >> 56 : r.hash});
    }
    if (n < PRETOKEN_CHUNK) break;
  }
  // Every byte exactly once, in order, in non-empty pretokens.
  const uint8_t* at = text;
  for (const Cut& c : out) {
    if (c.start != at || c.len == 0) std::abort();
    at += c.len;
  }
  if (at != text + len) std::abort();
  return out;
}

bool same(const std::vector<Cut>& a, const std::vector<Cut>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].key_lo != b[i].key_lo || a[i].key_hi != b[i].key_hi ||
        a[i].len != b[i].len) {
      return false;
    }
  }
  return true;
}

template <class K>
void check_kind(const uint8_t* text, size_t len, bool valid, const PretokenCache& cache) {
  const auto reference = cuts<K, KeyHash::Multiply, BlockIsa::Avx2, false>(text, len, cache);
  if (avx2_bundle()) {
    const auto block = cuts<K, KeyHash::Multiply, BlockIsa::Avx2, true>(text, len, cache);
    if (valid && !same(reference, block)) std::abort();
  }
  if (avx512_bundle()) {
    const auto block = cuts<K, KeyHash::Crc32c, BlockIsa::Avx512, true>(text, len, cache);
    if (valid && !same(reference, block)) std::abort();
  }
}

}  // namespace
}  // namespace vornalith

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornalith;
  static PretokenCache* cache = new PretokenCache(PretokenCache::alloc(0, 0));
  std::unique_ptr<uint8_t[]> text(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  const bool valid = valid_utf8(text.get(), size);
  for_each_block_kind([&](auto kind) {
    using K = typename decltype(kind)::type;
    check_kind<K>(text.get(), size, valid, *cache);
  });
  return 0;
}
