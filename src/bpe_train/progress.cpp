/*
 * Parses the style's template once into literal and field pieces, then renders a line from those
 * pieces for a given position and elapsed time. set_position records the position and redraws
 * through draw() only when standard error is a terminal and the redraw interval has passed since
 * the last draw. finish() forces the position to the length and draws a final line ending in a
 * newline. The first position seen is the base of the rate behind the estimate, so a bar started
 * partway through does not count earlier work.
 */
#include "bpe_train/progress.h"

#include <unistd.h>

#include <cstdio>

#include "util/console.h"
#include "util/error.h"

namespace vornalith {

namespace {

// At most 20 redraws a second.
constexpr std::chrono::milliseconds kRedrawInterval{50};
constexpr size_t kBarCells = 40;

std::string two_digits(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return buf;
}

std::string clock_text(std::chrono::nanoseconds d) {
  const uint64_t s = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return two_digits(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" + two_digits(s % 60);
}

// The estimate in its largest whole unit: 42s, 3m, 2h, 1d.
std::string rough_text(double seconds) {
  // Rounds to the nearest second, so 59.6 becomes 60 and shows as 1m; larger units truncate, so
  // 7199 s shows 1h, and non-positive estimates show 0s.
  const uint64_t s = seconds > 0 ? uint64_t(seconds + 0.5) : 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

}  // namespace

ProgressStyle training_progress_style() {
  return {"[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})", "\xE2\x96\x88", "\xE2\x96\x91"};
}

ProgressBar::ProgressBar(uint64_t length, ProgressStyle style)
    : length_(length), style_(std::move(style)), visible_(::isatty(2) == 1) {
  const std::string& t = style_.template_text;
  std::string text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') {
      text += t[i];
      continue;
    }
    // A placeholder runs to the next closing brace; pending literal text is flushed as its own
    // piece first, and i jumps to the brace so the loop resumes after it.
    const size_t close = t.find('}', i);
    if (close == std::string::npos) internal_failure("progress template: unclosed brace in " + t);
    const std::string name = t.substr(i + 1, close - i - 1);
    Field field;
    if (name == "elapsed_precise") {
      field = Field::Elapsed;
    } else if (name == "bar") {
      field = Field::Bar;
    } else if (name == "pos") {
      field = Field::Position;
    } else if (name == "len") {
      field = Field::Length;
    } else if (name == "eta") {
      field = Field::Eta;
    } else {
      internal_failure("progress template: unknown placeholder {" + name + "}");
    }
    if (!text.empty()) pieces_.push_back({Field::Text, std::move(text)});
    text.clear();
    pieces_.push_back({field, {}});
    i = close;
  }
  if (!text.empty()) pieces_.push_back({Field::Text, std::move(text)});
  start_ = std::chrono::steady_clock::now();
}

std::string ProgressBar::render(uint64_t position, std::chrono::nanoseconds elapsed) const {
  // A position beyond the length is clamped for the bar and the estimate, while {pos} still prints
  // the raw position.
  const uint64_t shown = std::min(position, length_);
  std::string line;
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::Text:
        line += piece.text;
        break;
      case Field::Elapsed:
        line += clock_text(elapsed);
        break;
      case Field::Bar: {
        // Whole cells done, rounded down: position 3 of 8 gives 3 * 40 / 8 = 15 cells; the 128-bit
        // product cannot overflow, and a zero length shows a full bar.
        const size_t done =
            length_ == 0 ? kBarCells : size_t((unsigned __int128)shown * kBarCells / length_);
        for (size_t c = 0; c < kBarCells; ++c) {
          line += c < done ? style_.done_cell : style_.todo_cell;
        }
        break;
      }
      case Field::Position:
        line += std::to_string(position);
        break;
      case Field::Length:
        line += std::to_string(length_);
        break;
      case Field::Eta: {
        // Seconds per position gained since the first position, times what is left: 10 gained in
        // 20 s with 30 left gives 20 / 10 * 30 = 60 s, shown as 1m.
        const uint64_t made = position > first_position_ ? position - first_position_ : 0;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        line += rough_text(made == 0 || shown >= length_
                               ? 0.0
                               : seconds / double(made) * double(length_ - shown));
        break;
      }
    }
  }
  return line;
}

void ProgressBar::draw(bool last) {
  const auto now = std::chrono::steady_clock::now();
  // A terminal line: back to its start, the new text, the rest of the old one cleared.
  std::string out = "\r";
  out += render(position_, now - start_);
  out += "\x1b[K";
  if (last) out += "\n";
  int os_error = 0;
  (void)write_to_stream(StdStream::Err, out, os_error);  // a bar is no result: errors are dropped
  last_draw_ = now;
}

void ProgressBar::set_position(uint64_t position) {
  position_ = position;
  if (!started_) {
    started_ = true;
    first_position_ = position;
  }
  // The position is recorded even when nothing is drawn, so finish() and render see it; after
  // finish() no redraw overwrites the final line.
  if (!visible_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ >= kRedrawInterval) draw(false);
}

void ProgressBar::finish() {
  if (finished_) return;
  if (!started_) first_position_ = length_;
  position_ = length_;
  finished_ = true;
  if (visible_) draw(true);
}

}  // namespace vornalith
