/*
 * Picks the processor path and the chunk-fill routine for a fast pretokenizer kind. Paths are
 * checked against the CPU feature queries, and best_processor_path prefers AVX-512, then AVX2,
 * then scalar. Names and paths map both ways so that a path can be chosen by its text.
 * chunk_fill_for dispatches on the kind and passes the process key hash to each builder; only the
 * CJK sequence builder takes no path.
 */
#include "pretokenize/fast/chunk_fill.h"

#include <string>

#include "pretokenize/fast/cjk_sequence.h"
#include "pretokenize/fast/cl100k_family.h"
#include "pretokenize/fast/o200k_family.h"
#include "pretokenize/fast/r50k.h"
#include "util/cpu.h"
#include "util/error.h"

namespace vornalith {

bool processor_has_path(ProcessorPath path) {
  switch (path) {
    case ProcessorPath::Scalar:
      return true;
    case ProcessorPath::Avx2:
      return avx2_bundle();
    case ProcessorPath::Avx512:
      return avx512_bundle();
  }
  // Reached only for a value outside the enumerators, such as an integer cast to the enum.
  return false;
}

ProcessorPath best_processor_path() {
  if (avx512_bundle()) return ProcessorPath::Avx512;
  if (avx2_bundle()) return ProcessorPath::Avx2;
  return ProcessorPath::Scalar;
}

const char* processor_path_name(ProcessorPath path) {
  switch (path) {
    case ProcessorPath::Scalar:
      return "scalar";
    case ProcessorPath::Avx2:
      return "avx2";
    case ProcessorPath::Avx512:
      return "avx512";
  }
  return "?";
}

// A name must match a processor_path_name result exactly, case included; an unknown name gives
// none.
std::optional<ProcessorPath> processor_path_named(std::string_view name) {
  for (ProcessorPath path : kProcessorPaths) {
    if (name == processor_path_name(path)) return path;
  }
  return std::nullopt;
}

ChunkFill chunk_fill_for(FastPretokenizerKind kind, ProcessorPath path) {
  // Fetched once per call and handed to whichever kind's builder runs.
  const KeyHash hash = process_key_hash();
  switch (kind) {
    case FastPretokenizerKind::R50k:
      return chunk_fill_r50k(path, hash);
    case FastPretokenizerKind::Cl100kSingleNewline:
      return chunk_fill_cl100k_single_newline(path, hash);
    case FastPretokenizerKind::Cl100kSingleDigit:
      return chunk_fill_cl100k_single_digit(path, hash);
    case FastPretokenizerKind::Cl100kMarks:
      return chunk_fill_cl100k_marks(path, hash);
    case FastPretokenizerKind::Cl100k:
      return chunk_fill_cl100k(path, hash);
    case FastPretokenizerKind::CjkSequence:
      return chunk_fill_cjk_sequence(hash);
    case FastPretokenizerKind::O200k:
      return chunk_fill_o200k(path, hash);
    case FastPretokenizerKind::O200kSingleDigit:
      return chunk_fill_o200k_single_digit(path, hash);
  }
  internal_failure("pretokenizer kind " + std::to_string(int(kind)) + " is not available");
}

}  // namespace vornalith
