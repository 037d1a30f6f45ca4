/*
 * Runs one imaging job from start to printed outcome: the arguments become a request,
 * imaging::image_source does the copying, and its result is printed as text or JSON on standard
 * output. Progress goes to standard error through a reporter that the imaging calls back. SIGINT
 * and SIGTERM reach the running job through a global pointer, so a stop request lets the call
 * return and the outcome still be printed.
 */
#include "image_command.hpp"

#include <unistd.h>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/imaging/imaging.hpp"
#include "progress.hpp"

namespace data_recovery::cli {
namespace {

// Points at a job on the stack of run_image_command, so it must be null again before that function
// returns; the handler does nothing while it is null.
std::atomic<core::JobContext*> g_image_job{nullptr};

extern "C" void stop_imaging(int /*signal*/) {
  if (auto* job = g_image_job.load()) job->request_stop();
}

// Rounds to whole seconds before choosing the unit, so 59.6 gives "1m00s" and not "60s". From an
// hour up the seconds are dropped: 3725 gives "1h02m".
std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// One progress line: redrawn in place on a terminal, or one JSON object a line.
class ImagingReporter {
 public:
  // With JSON off and standard error redirected, both modes are false and update prints nothing.
  ImagingReporter(bool json) : json_(json), terminal_(!json && ::isatty(::fileno(stderr)) != 0) {}
  // A copy would end the same terminal line a second time in its destructor.
  ImagingReporter(const ImagingReporter&) = delete;
  ImagingReporter& operator=(const ImagingReporter&) = delete;
  ~ImagingReporter() {
    if (drawn_) std::fputc('\n', stderr);
  }

  void update(const imaging::ImagingProgress& p) {
    if (json_) {
      nlohmann::ordered_json line;
      line["phase"] = p.phase;
      line["pass"] = p.pass;
      line["position"] = p.position;
      line["size"] = p.size;
      line["rescued"] = p.rescued;
      line["bad"] = p.bad;
      line["non_tried"] = p.non_tried;
      line["rate_bytes_per_second"] = std::llround(p.rate);
      line["seconds_left"] = p.seconds_left ? nlohmann::json(std::llround(*p.seconds_left)) : nlohmann::json(nullptr);
      std::fputs((line.dump() + "\n").c_str(), stderr);
      std::fflush(stderr);
      return;
    }
    if (!terminal_) return;
    const std::string left = p.seconds_left ? duration_text(*p.seconds_left) : "?";
    // The carriage return goes back to the start of the line, and the closing escape sequence
    // erases what a longer previous text left behind.
    const std::string text = fmt::format("\r{} (pass {}): rescued {}, bad {}, {}/s, {} left\x1b[K", p.phase, p.pass,
                                         format_bytes(static_cast<double>(p.rescued)),
                                         format_bytes(static_cast<double>(p.bad)), format_bytes(p.rate), left);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  bool json_;
  bool terminal_;
  bool drawn_ = false;
};

}  // namespace

int run_image_command(const ImageCommandArgs& args) {
  imaging::ImagingRequest request;
  request.source = args.file;
  request.image = args.output;
  request.map = args.map;
  request.options.retries = args.retries;
  // Converted through milliseconds to keep fractions: 0.01 seconds becomes 10 ms.
  request.options.save_interval = std::chrono::milliseconds(std::llround(args.save_interval * 1000));
  request.options.command_line = args.command_line;

  auto reporter = std::make_unique<ImagingReporter>(args.progress == "json");
  core::JobContext job;
  // Stored before the handlers are installed; a signal arriving in between would otherwise find
  // null and its stop request would be lost.
  g_image_job.store(&job);
  std::signal(SIGINT, stop_imaging);
  std::signal(SIGTERM, stop_imaging);
  auto result = imaging::image_source(request, job, [&](const imaging::ImagingProgress& p) { reporter->update(p); });
  // From here a second Ctrl-C ends the process in the default way.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  g_image_job.store(nullptr);
  // Destroyed now, not at the end of the function, so that the newline closing the progress line
  // comes before any result or error text.
  reporter.reset();
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  const auto& r = *result;
  std::string out;
  if (args.format == "json") {
    nlohmann::ordered_json object;
    object["image"] = core::display_path(request.image);
    object["map"] = core::display_path(request.map);
    object["size"] = r.size;
    object["rescued"] = r.rescued;
    object["unreadable"] = r.unreadable;
    object["non_tried"] = r.non_tried;
    object["finished"] = r.finished;
    object["stopped"] = r.stopped;
    object["resumed"] = r.resumed;
    nlohmann::ordered_json bad = nlohmann::ordered_json::array();
    // Each range becomes a two-number array, begin and end, not begin and length.
    for (const auto& range : r.bad_ranges) bad.push_back({range.begin, range.end});
    object["bad_ranges"] = bad;
    object["manifest"] =
        r.manifest.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(core::display_path(r.manifest));
    object["sha256"] = r.sha256.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.sha256);
    out = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    out = fmt::format("image: {}\nmap: {}\nsize: {}\nrescued: {}\nunreadable: {}\nnot tried: {}\n",
                      core::display_path(request.image), core::display_path(request.map), r.size, r.rescued,
                      r.unreadable, r.non_tried);
    if (r.stopped) out += "stopped: run the same command again to continue\n";
    if (!r.manifest.empty()) out += fmt::format("manifest: {}\n", core::display_path(r.manifest));
    if (!r.sha256.empty()) out += fmt::format("sha256: {}\n", r.sha256);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // A stopped run has printed its figures but still returns 1. Unreadable bytes play no part: a
  // finished run that met bad sectors returns 0.
  return r.finished && !r.stopped ? 0 : 1;
}

}  // namespace data_recovery::cli
