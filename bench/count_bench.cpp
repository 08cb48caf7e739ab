// Pretoken counting of file sources, as train_bpe counts them: the files given on the command line
// counted together as one source, `--repeat` times, on the pool (VORNALITH_NUM_THREADS sets its
// size). Prints one JSON line:
//   {"seconds": best of the runs, "distinct": keys counted, "peak_mib": peak resident memory}
// Usage: count_bench [--jsonl FIELD | --separator TEXT] [--repeat N] FILE...
// (the default kind is text cut at "<|endoftext|>"). The counting lines of standard error are
// left to the caller to discard.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/count_files.h"

namespace vornalith {
namespace {

// This program's peak resident memory (VmHWM, which starts afresh at exec, unlike ru_maxrss,
// which carries the peak of the process that forked it).
double peak_resident_mib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return double(kib) / 1024.0;
}

int run(int argc, char** argv) {
  SourceKind kind{SourceKind::Text{std::string(kDefaultDocumentSeparator)}};
  int repeat = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jsonl" && i + 1 < argc) {
      kind = SourceKind{SourceKind::Jsonl{argv[++i]}};
    } else if (arg == "--separator" && i + 1 < argc) {
      kind = SourceKind{SourceKind::Text{std::string(argv[++i])}};
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr,
                 "usage: count_bench [--jsonl FIELD | --separator TEXT] [--repeat N] FILE...\n");
    return 2;
  }
  double best = 1e30;
  size_t distinct = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<OwnedPretokenCounts> counts = count_file_sources_parallel(paths, kind);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!counts) {
      std::fprintf(stderr, "%s\n", counts.error().message().c_str());
      return 1;
    }
    best = std::min(best, seconds);
    distinct = counts.value().size();
  }
  std::printf("{\"seconds\": %.6f, \"distinct\": %zu, \"peak_mib\": %.1f}\n", best, distinct,
              peak_resident_mib());
  return 0;
}

}  // namespace
}  // namespace vornalith

int main(int argc, char** argv) { return vornalith::run(argc, argv); }
