// Helpers shared by the C++ tests: where the repository and the test data are, and reading data
// files (.xz ones decompressed on the fly).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace vornalith::testing {

std::string repo_root();
// VORNALITH_TEST_DATA, else ../shared/data beside the repository root.
std::string data_dir();
bool under_ci();
// Contents of a file below the data directory (relative path); .xz files are decompressed.
// None when the file is absent.
std::optional<std::string> load_data(const std::string& relative);
std::string read_file(const std::string& path);

// A random generator seeded from VORNALITH_TEST_SEED when set, else a fixed seed; the seed is
// printed on failure through SCOPED_TRACE by the caller if wanted.
std::mt19937_64 make_rng(uint64_t salt = 0);

// One gzip member holding `data` (ISA-L's compressor) and one zstd frame holding it (level 3).
std::string gzip_member(const std::string& data);
std::string zstd_frame(const std::string& data);

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `contents` to the file at `relative` (parent directories made as needed); its path.
  std::string write(const std::string& relative, const std::string& contents) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vornalith::testing

// Declares `var` holding the data file's contents, or skips the test (fails it under CI) when the
// data is absent.
#define VORNALITH_DATA_OR_SKIP(var, relative)                         \
  std::string var;                                                    \
  do {                                                                \
    auto vornalith_data_ = ::vornalith::testing::load_data(relative); \
    if (!vornalith_data_) {                                           \
      if (::vornalith::testing::under_ci()) {                         \
        FAIL() << "test data missing under CI: " << (relative);       \
      } else {                                                        \
        GTEST_SKIP() << "test data missing: " << (relative);          \
      }                                                               \
    }                                                                 \
    var = std::move(*vornalith_data_);                                \
  } while (0)
