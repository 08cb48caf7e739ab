// The training progress bar, drawn on standard error from a text template: "{elapsed_precise}"
// (hours:minutes:seconds), "{bar}", "{pos}", "{len}" and "{eta}" (the time left, estimated from the
// rate so far). Redrawn at most 20 times a second, and not drawn at all when standard error is not
// a terminal. When finished it shows pos = len and stays on screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornalith {

struct ProgressStyle {
  std::string template_text;
  std::string done_cell;  // a cell of the bar that is done
  std::string todo_cell;  // a cell still to do
};

// "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})" with "█" and "░".
ProgressStyle training_progress_style();

class ProgressBar {
 public:
  // A template with an unknown placeholder or an unclosed brace is an internal failure.
  ProgressBar(uint64_t length, ProgressStyle style);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void set_position(uint64_t position);
  // Sets the position to the length and draws the last time, ending the line.
  void finish();

  // The line for a position and elapsed time, as it would be drawn (for tests).
  std::string render(uint64_t position, std::chrono::nanoseconds elapsed) const;

 private:
  enum class Field { Text, Elapsed, Bar, Position, Length, Eta };
  struct Piece {
    Field field;
    std::string text;  // for Text
  };
  void draw(bool last);

  uint64_t length_;
  ProgressStyle style_;
  std::vector<Piece> pieces_;
  bool visible_;
  bool finished_ = false;
  uint64_t position_ = 0;
  uint64_t first_position_ = 0;  // where the rate is measured from
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vornalith
