// File loading throughput: each file given on the command line brought into memory by the loader
// of encode_files (read, or decompressed, into a buffer of its own), alone on one thread; then
// `copies` copies of the list loaded serially and on the thread pool. Prints one line per file:
//   file decompressed-MB MB/s
// then one line for the list:
//   files N serial-seconds parallel-seconds speedup threads
// MB/s counts decompressed bytes; each figure is the best of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/mod.h"
#include "util/pool.h"

namespace vornalith {
namespace {

constexpr int kRuns = 5;

template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

int run(int argc, char** argv) {
  size_t copies = pool::thread_count();
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copies" && i + 1 < argc) {
      copies = std::strtoul(argv[++i], nullptr, 10);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: load_bench [--copies N] FILE...\n");
    return 2;
  }
  for (const std::string& path : paths) {
    size_t size = 0;
    bool failed = false;
    const double seconds = best_seconds([&] {
      Result<LoadedFile> f = open_source(path);
      if (!f) {
        std::fprintf(stderr, "%s\n", f.error().message().c_str());
        failed = true;
        return;
      }
      size = f.value().view().size();
    });
    if (failed) return 1;
    std::printf("%s %.1f %.1f\n", path.c_str(), size / 1e6, size / seconds / 1e6);
  }
  std::vector<std::string> list;
  for (size_t c = 0; c < copies; ++c) list.insert(list.end(), paths.begin(), paths.end());
  auto load_all = [&](bool parallel) {
    return best_seconds([&] {
      if (!load_source_files(list, parallel)) std::abort();
    });
  };
  const double serial = load_all(false);
  const double parallel = load_all(true);
  std::printf("files %zu %.3f %.3f %.2f %zu\n", list.size(), serial, parallel, serial / parallel,
              pool::thread_count());
  return 0;
}

}  // namespace
}  // namespace vornalith

int main(int argc, char** argv) {
  return vornalith::run(argc, argv);
}
