/*
 * Writes lines to descriptors 1 and 2 with raw write calls, looping until all of the text is out,
 * and formats durations for those lines. Both line printers add the newline and go through
 * write_to_stream. print_line turns a refused write into an internal failure, while
 * print_line_quietly drops it.
 */
#include "util/console.h"

#include <unistd.h>

#include <cerrno>

#include "util/error.h"
#include "util/file.h"

namespace vornalith {

namespace {

int descriptor_of(StdStream stream) { return stream == StdStream::Out ? 1 : 2; }

const char* name_of(StdStream stream) { return stream == StdStream::Out ? "stdout" : "stderr"; }

}  // namespace

bool write_to_stream(StdStream stream, std::string_view text, int& os_error) {
  const int fd = descriptor_of(stream);
  while (!text.empty()) {
    // A partial write can happen on pipes and terminals; the loop drops what was written and
    // retries the rest.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error = errno;
      return false;
    }
    text.remove_prefix(size_t(n));
  }
  return true;
}

void print_line(StdStream stream, std::string_view line) {
  // Line and newline are joined first so they are handed to write as one buffer.
  std::string text(line);
  text += '\n';
  int os_error = 0;
  if (!write_to_stream(stream, text, os_error)) {
    internal_failure(std::string("failed printing to ") + name_of(stream) + ": " +
                     os_error_text(os_error));
  }
}

void print_line_quietly(StdStream stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  int os_error = 0;
  (void)write_to_stream(stream, text, os_error);
}

std::string duration_text(int64_t nanoseconds) {
  struct Unit {
    int64_t size;  // in nanoseconds
    int digits;    // decimals of the remainder
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  if (nanoseconds < 0) nanoseconds = 0;
  for (const Unit& u : kUnits) {
    // Skips units larger than the duration, except the last, so 0 and values under a microsecond
    // reach "ns".
    if (nanoseconds < u.size && u.size != 1) continue;
    std::string out = std::to_string(nanoseconds / u.size);
    if (const int64_t rest = nanoseconds % u.size; rest != 0) {
      std::string decimals = std::to_string(rest);
      // 1250000000 ns gives 1 and a nine-digit rest, shown as "1.25s". 1050 ns gives 1 and rest
      // 50, padded to "050" and trimmed to "05" for 1.05 microseconds. Because rest is nonzero,
      // trimming never empties the string.
      decimals.insert(0, size_t(u.digits) - decimals.size(), '0');
      while (decimals.back() == '0') decimals.pop_back();
      out += '.' + decimals;
    }
    return out + u.name;
  }
  return "0ns";  // not reached: the last unit takes every duration
}

}  // namespace vornalith
