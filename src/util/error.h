// Failure values used inside the native code.
//
// Expected failures (a file that cannot be read, a malformed tokenizer description) travel up as
// an ErrorReport inside a Result. A broken internal invariant is an InternalFailure exception: it
// ends the current call only, and the binding layer turns it into the internal-failure exception.
// Memory exhaustion ends the process (see out_of_memory): the binding layer's guard does that for
// a std::bad_alloc that ends one of our calls, and nothing here touches the process-wide
// allocation-failure handler, which belongs to the host. The one exception is memory for a size
// the input decides (a file read whole, one document of a stream): its refusal is a report of its
// own kind (memory_refused), which the boundary raises as MemoryError.
#pragma once

#include <cstdint>
#include <exception>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornalith {

// Where a report was made: std::source_location where the standard library has it (g++), the
// compiler's builtins otherwise (clang 14 with this standard library), without the column there.
#if defined(__cpp_lib_source_location)
struct SourcePlace {
  const char* file;
  uint32_t line;
  uint32_t column;
  static SourcePlace current(std::source_location l = std::source_location::current()) {
    return {l.file_name(), uint32_t(l.line()), uint32_t(l.column())};
  }
};
#else
struct SourcePlace {
  const char* file;
  uint32_t line;
  uint32_t column;
  static SourcePlace current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE()) {
    return {file, line, 0};
  }
};
#endif

// A message with the chain of causes below it and the place where it was made.
class ErrorReport {
 public:
  // A failure of the input or the system, or memory refused for a size the input decided.
  enum class Kind : uint8_t { Failure, MemoryRefused };

  explicit ErrorReport(std::string message, SourcePlace where = SourcePlace::current());
  ErrorReport(Kind kind, std::string message, SourcePlace where = SourcePlace::current());

  // Wraps this report in a new message; the old message becomes the first cause.
  ErrorReport context(std::string message) &&;
  ErrorReport& add_cause(std::string cause);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // "file:line:column" of the place where the report was first made.
  std::string location() const;
  // The multi-line form: message, "Caused by:" block, "Location:" block.
  std::string render() const;

 private:
  Kind kind_ = Kind::Failure;
  std::string message_;
  std::vector<std::string> causes_;
  std::string file_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

// A value or the error that took its place (an ErrorReport unless a caller needs to tell kinds of
// failure apart).
template <class T, class E = ErrorReport>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(E error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// A violated invariant: fatal to the call, never to the process.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void internal_failure(std::string text);

// Ends the call with "assertion `left == right` failed" showing both values.
[[noreturn]] void equality_assertion_failure(uint64_t left, uint64_t right);

// Checks an invariant; on failure ends the call with "assertion failed: <what>".
#define VORNALITH_CHECK(cond, what)                                     \
  do {                                                                  \
    if (!(cond)) ::vornalith::internal_failure("assertion failed: " what); \
  } while (0)

// Ends the process with a message: what a call of ours does when memory runs out.
[[noreturn]] void out_of_memory();

// The report of `bytes` of memory refused for a size the input decided:
// "memory allocation of {bytes} bytes failed", of kind MemoryRefused.
ErrorReport memory_refused(uint64_t bytes, SourcePlace where = SourcePlace::current());

}  // namespace vornalith
