// Lines written straight to the process's standard output and standard error (file descriptors 1
// and 2), past any buffered layer of the host, and the short duration text those lines show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornalith {

enum class StdStream { Out, Err };

// Writes all of `text`, retrying after signals. False with `os_error` set when the stream refuses.
bool write_to_stream(StdStream stream, std::string_view text, int& os_error);

// Writes the line and a newline; a stream that refuses ends the call with the internal failure
// "failed printing to stdout: <system text>" (or stderr).
void print_line(StdStream stream, std::string_view line);

// Writes the line and a newline where nothing may fail: a refused write is dropped.
void print_line_quietly(StdStream stream, std::string_view line);

// A duration as "2s", "1.25s", "830.5ms", "12.345µs" or "640ns": the largest unit that is at most
// the duration, then the remainder's decimals without trailing zeros. Negative durations (a clock
// that went backwards) show as "0ns".
std::string duration_text(int64_t nanoseconds);

}  // namespace vornalith
