/*
 * Reports the progress of long work on a C stream, as one terminal line redrawn in place or as one
 * JSON object per line. In both reporters update() takes the time, drops calls that follow the
 * last output too closely, and otherwise derives rate and time left from the average since
 * construction. A call with bytes_done >= total passes the time limit once and is then held back
 * while the work stays complete. The stream is borrowed: it is flushed here, not closed.
 */
#include "progress.hpp"

#include <unistd.h>

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace data_recovery::cli {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string format_duration(double seconds) {
  // A rate near zero makes the time left astronomically large; past what a
  // 64-bit count of seconds holds the conversion would be undefined.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 1e15) return "--:--";
  // Rounding comes before the split into fields, so 59.6 seconds gives "01:00" and not a seconds
  // field of 60.
  const auto total = static_cast<std::uint64_t>(std::llround(seconds));
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}
}  // namespace

std::string format_bytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024.0) return fmt::format("{:.0f} B", bytes);
  double value = bytes / 1024.0;
  std::size_t unit = 0;
  // 2,097,152 bytes start as 2048 KiB and one division makes them 2.00 MiB. The second condition
  // stops at PiB, so a larger value keeps that unit instead of indexing past the table.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

// Setting last_draw_ one interval before start_ lets the first update() draw at once.
ProgressLine::ProgressLine(std::FILE* stream, std::string label)
    : stream_(stream),
      label_(std::move(label)),
      enabled_(stream != nullptr && ::isatty(::fileno(stream)) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - kRedrawInterval) {}

ProgressLine::~ProgressLine() {
  if (drawn_) {
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
}

void ProgressLine::update(std::uint64_t bytes_done, std::uint64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool complete = bytes_done >= total;
  if (complete ? drawn_complete_ : now - last_draw_ < kRedrawInterval) return;
  drawn_complete_ = complete;
  last_draw_ = now;
  draw(bytes_done, total, std::chrono::duration<double>(now - start_).count());
}

void ProgressLine::draw(std::uint64_t bytes_done, std::uint64_t total, double elapsed_seconds) {
  const double done = static_cast<double>(bytes_done);
  const double rate = elapsed_seconds > 0 ? done / elapsed_seconds : 0.0;
  // Testing for completion first keeps the unsigned subtraction from wrapping. The -1 stands for
  // an unknown time, which format_duration() prints as "--:--".
  const double left = bytes_done >= total ? 0.0 : (rate > 0 ? static_cast<double>(total - bytes_done) / rate : -1.0);
  const double percent = total == 0 ? 100.0 : 100.0 * done / static_cast<double>(total);
  // Carriage return and erase-to-end-of-line redraw the same terminal line.
  const std::string line =
      fmt::format("\r\x1b[K{}: {} / {} ({:.1f}%), {}/s, {} left", label_, format_bytes(done),
                  format_bytes(static_cast<double>(total)), percent, format_bytes(rate), format_duration(left));
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
  drawn_ = true;
}

JsonProgress::JsonProgress(std::FILE* stream, std::string phase)
    : stream_(stream), phase_(std::move(phase)), start_(std::chrono::steady_clock::now()), last_write_(start_) {}

void JsonProgress::update(std::uint64_t bytes_done, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const bool complete = bytes_done >= total;
  if (complete ? written_complete_ : (written_any_ && now - last_write_ < kRedrawInterval)) return;
  written_any_ = true;
  written_complete_ = complete;
  last_write_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(bytes_done) / elapsed : 0.0;
  nlohmann::ordered_json line;
  line["phase"] = phase_;
  line["done"] = bytes_done;
  line["total"] = total;
  line["rate_bytes_per_second"] = std::isfinite(rate) ? rate : 0.0;
  if (complete) {
    line["seconds_left"] = 0.0;
  } else if (rate > 0) {
    line["seconds_left"] = static_cast<double>(total - bytes_done) / rate;
  } else {
    line["seconds_left"] = nullptr;
  }
  // Indent -1 keeps the object on one line. The replace handler substitutes invalid UTF-8 in the
  // phase, where the default handler would throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fputs(text.c_str(), stream_);
  std::fflush(stream_);
}

}  // namespace data_recovery::cli
