#pragma once
// Progress of long work on standard error: bytes done, rate and time left,
// redrawn in place on a terminal and silent everywhere else.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace data_recovery::cli {

class ProgressLine {
 public:
  // Draws only when `stream` is a terminal; `label` leads the line.
  ProgressLine(std::FILE* stream, std::string label);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Ends a drawn line so that later output starts on a fresh line.
  ~ProgressLine();

  // Records the bytes covered so far; redraws at most ten times a second, and
  // always when the work is complete.
  void update(std::uint64_t bytes_done, std::uint64_t total);

  [[nodiscard]] bool enabled() const { return enabled_; }

 private:
  void draw(std::uint64_t bytes_done, std::uint64_t total, double elapsed_seconds);

  std::FILE* stream_;
  std::string label_;
  bool enabled_ = false;
  bool drawn_ = false;
  bool drawn_complete_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// Progress of long work for scripts: one JSON object per line on `stream`,
//   {"phase":P,"done":N,"total":N,"rate_bytes_per_second":R,"seconds_left":S}
// with S null until a rate is known; at most ten lines a second, and always
// the line that reaches the total.
class JsonProgress {
 public:
  JsonProgress(std::FILE* stream, std::string phase);
  JsonProgress(const JsonProgress&) = delete;
  JsonProgress& operator=(const JsonProgress&) = delete;

  void update(std::uint64_t bytes_done, std::uint64_t total);

 private:
  std::FILE* stream_;
  std::string phase_;
  bool written_any_ = false;
  bool written_complete_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_write_;
};

// "1.50 MiB", "512 B": binary units with two decimals.
[[nodiscard]] std::string format_bytes(double bytes);

}  // namespace data_recovery::cli
