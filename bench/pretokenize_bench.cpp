// Single-thread pretokenization throughput of every block-based kind on every path the processor
// offers, over the files given on the command line. Prints one line per (kind, path, file):
//   kind path file MB/s
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/pretoken_cache.h"
#include "pretokenize/fast/kinds.h"
#include "util/cpu.h"

namespace vornalith {
namespace {

// Times whole passes of `text` through block_fill when kBlock is true, else step_fill, and returns
// bytes over the best pass's seconds in MB/s.
template <class K, KeyHash H, BlockIsa I, bool kBlock>
double megabytes_per_second(const std::string& text) {
  PretokenCache cache = PretokenCache::alloc(0, 0);
  PretokenRecord records[kPretokenBufferRecords];
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto once = [&] {
    FastPretokenIter it = make_pretoken_iter(0, kBlock);
    size_t n;
    // The fill is called again only while it returns exactly PRETOKEN_CHUNK records; the first
    // call returning fewer ends the pass over the text.
    do {
      n = kBlock ? block_fill<K, H, I>(p, text.size(), it, records, cache.slots(), cache.mask())
                 : step_fill<K, H, I>(p, text.size(), it, records, cache.slots(), cache.mask());
    } while (n == PRETOKEN_CHUNK);
  };
  // An untimed first pass warms the cache and memory, so the five timed rounds measure steady
  // state.
  once();
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // For example, 10,000,000 bytes with a best pass of 0.02 s gives 10,000,000 / 0.02 / 1e6 = 500
  // MB/s.
  return text.size() / best / 1e6;
}

template <class K>
void bench_kind(const char* kind_name, const std::string& file, const std::string& text) {
  // Every row uses the Crc32c key hash when SSE4.2 is present, else the Multiply hash; the scalar
  // row takes step_fill, with Avx2 passed as its BlockIsa argument.
  const bool crc = has_sse42();
  auto row = [&](const char* path, double mbs) {
    std::printf("%s %s %s %.0f\n", kind_name, path, file.c_str(), mbs);
  };
  row("scalar", crc ? megabytes_per_second<K, KeyHash::Crc32c, BlockIsa::Avx2, false>(text)
                    : megabytes_per_second<K, KeyHash::Multiply, BlockIsa::Avx2, false>(text));
  if (avx2_bundle()) {
    row("avx2", crc ? megabytes_per_second<K, KeyHash::Crc32c, BlockIsa::Avx2, true>(text)
                    : megabytes_per_second<K, KeyHash::Multiply, BlockIsa::Avx2, true>(text));
  }
  if (avx512_bundle()) {
    row("avx512", crc ? megabytes_per_second<K, KeyHash::Crc32c, BlockIsa::Avx512, true>(text)
                      : megabytes_per_second<K, KeyHash::Multiply, BlockIsa::Avx512, true>(text));
  }
}

}  // namespace
}  // namespace vornalith

int main(int argc, char** argv) {
  using namespace vornalith;
  // Arguments are taken in pairs, a display name then a file path read whole; a trailing unpaired
  // argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string name = argv[i];
    // Each block kind is run over the same loaded text, so its rows compare directly.
    for_each_block_kind([&](auto tag) {
      using K = typename decltype(tag)::type;
      bench_kind<K>(tag.name, name, text);
    });
  }
  return 0;
}
