#pragma once
// The command router shared by the desktop shell and the CLI: exact command
// names, argument reading with the bridge's error texts, JSON answers.

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace data_recovery::app {

struct RouterAnswer {
  bool ok = false;       // true: resolve with `value`; false: reject with it
  nlohmann::json value;  // ScanResult object or message string; an error is a string
};

struct ScanResult;

// A scan's answer as the window and the CLI give it: {"report", "vfs"}, and
// "damage" (an array of {"error", "position", "what"}) only when the scan met
// damaged places. Keys sort by name.
[[nodiscard]] nlohmann::json scan_result_json(ScanResult result);

// Receives the events of running jobs, one JSON object each:
//   {"jobId": ID, "phase": MODE, "done": N, "total": N}
// at most ten times a second per job plus its last position. Called from the
// threads that run the jobs.
using JobEventSink = std::function<void(const nlohmann::json& event)>;

// Sets where job events go (the shell forwards them to the page); an empty
// sink drops them. Set it before commands run.
void set_job_event_sink(JobEventSink sink);

// True when `name` is exactly one of the routed command names:
// "run_recovery_scan", "run_recovery_extract", "cancel_job", "list_partitions",
// "list_recovery_modes" (the mode table: an array of {"name", "title",
// "idMeaning", "extracts"}, in the page's order; it takes no arguments) and
// "run_recovery_export" (arguments "filePath", "mode", "offset", "selection"
// {"states", "path", "ids"}, "outputDir"; answers {"reportJson", "reportCsv",
// "selected", "complete", "partial", "failed", "bytesWritten", "cancelled"},
// its progress in bytes written, phase "export"), "run_image_verify"
// (argument "filePath"; answers as image_verification_json, its progress in
// bytes read, phase "verify") and "run_imaging"
// (arguments "filePath", "imagePath", "mapPath", optional "retries"; answers
// {"imagePath", "mapPath", "size", "rescued", "unreadable", "nonTried",
// "finished", "stopped", "resumed", "badRanges", "manifest", "sha256"}; its
// events add "pass", "rescued", "bad", "nonTried", "rate" and "secondsLeft").
[[nodiscard]] bool is_routed_command(std::string_view name);

// Reads the arguments and runs the command; nothing when the name is not routed.
// A scan, extraction, export or verification whose arguments hold a string "jobId" runs as a job of
// that id: its progress goes to the event sink, and "cancel_job" with the same
// "jobId" stops it (answering true, or false when no such job is running).
[[nodiscard]] std::optional<RouterAnswer> route_command(std::string_view name, const nlohmann::json& args);

}  // namespace data_recovery::app
