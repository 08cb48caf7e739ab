// The block-based pretokenizer kinds, listed once so that tests, fuzz targets and benchmarks can
// run every kind on every path.
#pragma once

#include "pretokenize/fast/mod.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"

namespace vornalith {

template <class K>
struct KindTag {
  using type = K;
  const char* name;
};

// Calls f(KindTag<K>{name}) for every kind with block builders.
template <class F>
void for_each_block_kind(F&& f) {
  f(KindTag<R50k>{"r50k"});
  f(KindTag<Cl100kSingleNewline>{"cl100k_single_newline"});
  f(KindTag<Cl100kSingleDigit>{"cl100k_single_digit"});
  f(KindTag<Cl100kMarks>{"cl100k_marks"});
  f(KindTag<Cl100k>{"cl100k"});
  f(KindTag<O200k>{"o200k"});
  f(KindTag<O200kSingleDigit>{"o200k_single_digit"});
}

}  // namespace vornalith
