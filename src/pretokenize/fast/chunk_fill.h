// The one place where a pretokenizer kind and a processor path become a chunk fill.
//
// A tokenizer settles its processor path once, when it is built (best_processor_path), and its
// encode calls take the fill of its kind on that path from chunk_fill_for; nothing tests the
// processor again while text is encoded. The key hash is the process's (pretoken_key.h), the same
// for every path, so records always agree with the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pretokenize/fast/mod.h"

namespace vornalith {

// Which pretokenization rules a tokenizer follows.
enum class FastPretokenizerKind : uint8_t {
  R50k = 0,
  Cl100kSingleNewline = 1,
  Cl100kSingleDigit = 2,
  Cl100kMarks = 3,
  Cl100k = 4,
  CjkSequence = 5,
  O200k = 6,
  O200kSingleDigit = 7,
};

inline constexpr ProcessorPath kProcessorPaths[] = {ProcessorPath::Scalar, ProcessorPath::Avx2,
                                                    ProcessorPath::Avx512};

// Whether this processor can run the path (the scalar path runs everywhere).
bool processor_has_path(ProcessorPath path);
// The fastest path this processor can run.
ProcessorPath best_processor_path();
// "scalar", "avx2", "avx512", and back.
const char* processor_path_name(ProcessorPath path);
std::optional<ProcessorPath> processor_path_named(std::string_view name);

// The fill of `kind` on `path`, with the process's key hash. Kind 5 (CjkSequence) has only the
// scalar matcher and gives the same fill on every path. An iterator for the fill comes from
// make_pretoken_iter(p, path != ProcessorPath::Scalar).
ChunkFill chunk_fill_for(FastPretokenizerKind kind, ProcessorPath path);

}  // namespace vornalith
