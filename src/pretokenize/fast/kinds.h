// The block-based pretokenizer kinds, listed once so that tests, fuzz targets and benchmarks can
// run every kind on every path.
#pragma once

#include "pretokenize/fast/mod.h"
#include "pretokenize/fast/r50k.h"

namespace vornalith {

template <class K>
struct KindTag {
  using type = K;
};

// Calls f(KindTag<K>{}) for every kind with block builders.
template <class F>
void for_each_block_kind(F&& f) {
  f(KindTag<R50k>{});
}

}  // namespace vornalith
