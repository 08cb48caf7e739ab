/*
 * Helpers shared by the tests. They find the repository and test data (environment variables
 * first, build-time defaults after) and read plain or xz-compressed data files. They also seed
 * random generators, produce gzip and zstd payloads, and make temporary directories that remove
 * themselves. Under AddressSanitizer, allocations that cannot be met return null.
 */
#include "test_support.h"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/error.h"

namespace vornalith::testing {

std::string repo_root() {
  if (const char* r = std::getenv("VORNALITH_REPO_ROOT"); r && *r) return r;
  return VORNALITH_REPO_ROOT;
}

std::string data_dir() {
  if (const char* d = std::getenv("VORNALITH_TEST_DATA"); d && *d) return d;
  // The default is shared/data in the parent directory of the repository root.
  return (std::filesystem::path(repo_root()).parent_path() / "shared" / "data").string();
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // CI counts as set unless it is empty, "0" or "false"; "true", "1" or any other value counts.
  return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

// Returns whatever could be read, with no error reported if the file could not be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns nullopt when the file is missing, or for .xz files when the xz tool cannot be started or
// exits non-zero. Output read before a failed exit is dropped.
std::optional<std::string> load_data(const std::string& relative) {
  const std::filesystem::path p = std::filesystem::path(data_dir()) / relative;
  if (!std::filesystem::is_regular_file(p)) return std::nullopt;
  if (p.extension() != ".xz") return read_file(p.string());
  const std::string cmd = "xz -dc '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

// The seed is fixed unless VORNALITH_TEST_SEED is set; base 0 accepts decimal, 0x hex or leading-0
// octal. Each salt is multiplied and XORed in, so tests with different salts get different streams
// from one seed.
std::mt19937_64 make_rng(uint64_t salt) {
  uint64_t seed = 0x5EED5EEDull;
  if (const char* s = std::getenv("VORNALITH_TEST_SEED"); s && *s)
    seed = std::strtoull(s, nullptr, 0);
  return std::mt19937_64(seed ^ (salt * 0x9E3779B97F4A7C15ull));
}

// Compresses data into one gzip member in a single isal_deflate call; the output room is 1.5 times
// the input plus 1024 bytes.
std::string gzip_member(const std::string& data) {
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.gzip_flag = IGZIP_GZIP;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = uint32_t(data.size());
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = uint32_t(out.size());
  // EXPECT rather than ASSERT, so a failure is recorded and the output so far still returned.
  EXPECT_EQ(isal_deflate(&stream), COMP_OK);
  EXPECT_EQ(stream.internal_state.state, ZSTATE_END);
  out.resize(stream.total_out);
  return out;
}

// One zstd frame at level 3; ZSTD_compressBound sizes the buffer for the worst case.
std::string zstd_frame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vornalith-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory; on failure the test fails but
  // path_ still holds the pattern.
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Creates any missing parent directories, writes contents in binary and returns the full path.
std::string TempDir::write(const std::string& relative, const std::string& contents) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
  return p.string();
}

}  // namespace vornalith::testing

#if defined(__SANITIZE_ADDRESS__)
#define VORNALITH_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNALITH_TESTS_UNDER_ASAN 1
#endif
#endif
#ifdef VORNALITH_TESTS_UNDER_ASAN
// Under AddressSanitizer an allocation that cannot be met returns null, as the system's allocator
// does, instead of ending the run: the tests check how such requests are refused.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
