/*
 * Builds and renders ErrorReport values and raises the fatal conditions. A report holds its
 * message, its causes in order and the place it was made, with the path cut back to start at src/.
 * context moves the current message to the front of the causes, and render lays out message,
 * causes and location as indented text. internal_failure throws InternalFailure, while
 * out_of_memory writes to stderr and aborts.
 */
#include "util/error.h"

#include <cstdio>
#include <cstdlib>

namespace vornalith {

namespace {

// Keeps the path from "src/" on, so reports do not carry the build machine's directories.
std::string project_relative(const char* path) {
  std::string p(path);
  // rfind takes the last "/src/", so "/a/src/b/src/util/x.cpp" becomes "src/util/x.cpp". A path
  // without "/src/" is kept whole.
  size_t at = p.rfind("/src/");
  if (at != std::string::npos) return p.substr(at + 1);
  return p;
}

}  // namespace

ErrorReport::ErrorReport(std::string message, SourcePlace where)
    : ErrorReport(Kind::Failure, std::move(message), where) {}

ErrorReport::ErrorReport(Kind kind, std::string message, SourcePlace where)
    : kind_(kind),
      message_(std::move(message)),
      file_(project_relative(where.file)),
      line_(where.line),
      column_(where.column) {}

ErrorReport ErrorReport::context(std::string message) && {
  // Inserting at the front keeps the nearer cause first: wrapping A in B and then in C gives
  // message C with causes B, A.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

ErrorReport& ErrorReport::add_cause(std::string cause) {
  causes_.push_back(std::move(cause));
  return *this;
}

std::string ErrorReport::location() const {
  return file_ + ":" + std::to_string(line_) + ":" + std::to_string(column_);
}

std::string ErrorReport::render() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    // Each newline inside a cause is followed by the pad, so a multi-line cause stays aligned
    // under its first line.
    auto indent_rest = [&](const std::string& text, const char* pad) {
      for (char ch : text) {
        out += ch;
        if (ch == '\n') out += pad;
      }
    };
    if (causes_.size() == 1) {
      out += "\n    ";
      indent_rest(causes_[0], "    ");
    } else {
      for (size_t i = 0; i < causes_.size(); ++i) {
        char num[32];
        // Causes are numbered from 0 and right-aligned in four columns, as in "   0: ". The
        // six-space pad matches that prefix width.
        std::snprintf(num, sizeof num, "\n%4zu: ", i);
        out += num;
        indent_rest(causes_[i], "      ");
      }
    }
  }
  out += "\n\nLocation:\n    ";
  out += location();
  return out;
}

void internal_failure(std::string text) { throw InternalFailure(std::move(text)); }

void equality_assertion_failure(uint64_t left, uint64_t right) {
  internal_failure("assertion `left == right` failed\n  left: " + std::to_string(left) +
                   "\n right: " + std::to_string(right));
}

void out_of_memory() {
  // Writes a fixed literal and aborts, building no string while memory is exhausted.
  std::fputs("vornalith: memory allocation failed\n", stderr);
  std::abort();
}

ErrorReport memory_refused(uint64_t bytes, SourcePlace where) {
  return ErrorReport(ErrorReport::Kind::MemoryRefused,
                     "memory allocation of " + std::to_string(bytes) + " bytes failed", where);
}

}  // namespace vornalith
