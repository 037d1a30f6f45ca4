#include "data_recovery/app/router.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/export.hpp"
#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/app/partitions.hpp"
#include "data_recovery/app/verify.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/imaging/imaging.hpp"

namespace data_recovery::app {

namespace {

constexpr std::string_view kScanCommand = "run_recovery_scan";
constexpr std::string_view kExtractCommand = "run_recovery_extract";
constexpr std::string_view kCancelCommand = "cancel_job";
constexpr std::string_view kModesCommand = "list_recovery_modes";
constexpr std::string_view kExportCommand = "run_recovery_export";
constexpr std::string_view kVerifyCommand = "run_image_verify";
constexpr std::string_view kImagingCommand = "run_imaging";
// Events of one job are sent at most this often, so that a fast reader does not
// flood the page; the last position is always sent.
constexpr auto kEventInterval = std::chrono::milliseconds(100);

// The running jobs by id, and where their events go.
struct Jobs {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<core::JobContext>, std::less<>> running;
  JobEventSink sink;
};

Jobs& jobs() {
  static Jobs instance;
  return instance;
}

JobEventSink current_sink() {
  std::lock_guard guard(jobs().lock);
  return jobs().sink;
}

// Sends throttled progress events of one job to the sink.
class EventThrottle {
 public:
  EventThrottle(std::string id, JobEventSink sink) : id_(std::move(id)), sink_(std::move(sink)) {}

  void operator()(const core::JobProgress& p) {
    if (!sink_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool last = p.total != 0 && p.done >= p.total;
    if (sent_any_ && !last && now - last_sent_ < kEventInterval) return;
    sent_any_ = true;
    last_sent_ = now;
    nlohmann::json event = nlohmann::json::object();
    event["jobId"] = id_;
    event["phase"] = std::string(p.phase);
    event["done"] = p.done;
    event["total"] = p.total;
    sink_(event);
  }

 private:
  std::string id_;
  JobEventSink sink_;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_sent_;
};

// A job registered under its id for as long as it runs; without an id the
// work runs under a context nobody else can reach.
class RegisteredJob {
 public:
  // Without `progress_events` the job's own progress sends nothing: the
  // command sends events of its own.
  explicit RegisteredJob(std::optional<std::string> id, bool progress_events = true) : id_(std::move(id)) {
    if (!id_) {
      context_ = std::make_shared<core::JobContext>();
      return;
    }
    context_ = progress_events ? std::make_shared<core::JobContext>(EventThrottle(*id_, current_sink()))
                               : std::make_shared<core::JobContext>();
    std::lock_guard guard(jobs().lock);
    // A second job under an id still running replaces it in the table; the
    // first keeps running and can no longer be cancelled by that id.
    jobs().running[*id_] = context_;
  }
  RegisteredJob(const RegisteredJob&) = delete;
  RegisteredJob& operator=(const RegisteredJob&) = delete;
  ~RegisteredJob() {
    if (!id_) return;
    std::lock_guard guard(jobs().lock);
    const auto it = jobs().running.find(*id_);
    if (it != jobs().running.end() && it->second == context_) jobs().running.erase(it);
  }
  [[nodiscard]] const core::JobContext& context() const { return *context_; }

 private:
  std::optional<std::string> id_;
  std::shared_ptr<core::JobContext> context_;
};

// The optional "jobId": present only as a string; anything else is no job id.
std::optional<std::string> job_id_of(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("jobId");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
constexpr std::string_view kPartitionsCommand = "list_partitions";

// How a JSON value that does not fit is named in an argument error.
std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole number still reads as floating point: 1e3 is shown as 1000.0.
      if (std::isfinite(d) && text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Finds `key` in the arguments; an argument object of another type has no keys.
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

[[nodiscard]] std::expected<std::string, std::string> read_text(const nlohmann::json& args, std::string_view command,
                                                                std::string_view key) {
  const nlohmann::json* value = find_argument(args, key);
  if (value == nullptr) {
    return std::unexpected(
        argument_error(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (!value->is_string()) {
    return std::unexpected(
        argument_error(key, command, fmt::format("invalid type: {}, expected a string", describe_value(*value))));
  }
  return value->get<std::string>();
}

// Accepts only JSON integers from 0 to 2^64-1. The parser keeps integers apart
// from numbers written with a fraction or an exponent, and turns integers
// beyond the 64-bit range into floating point, so all of those land in the
// float branch and are refused.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& args, std::string_view command,
                                                                 std::string_view key) {
  const nlohmann::json* value = find_argument(args, key);
  if (value == nullptr) {
    return std::unexpected(
        argument_error(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected(argument_error(key, command, fmt::format("invalid value: integer `{}`, expected u64", v)));
  }
  return std::unexpected(
      argument_error(key, command, fmt::format("invalid type: {}, expected u64", describe_value(*value))));
}

RouterAnswer error_answer(std::string text) { return RouterAnswer{false, nlohmann::json(std::move(text))}; }

RouterAnswer route_scan(const nlohmann::json& args) {
  ScanArgs a;
  auto file_path = read_text(args, kScanCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  auto mode = read_text(args, kScanCommand, "mode");
  if (!mode) return error_answer(mode.error());
  auto offset = read_u64(args, kScanCommand, "offset");
  if (!offset) return error_answer(offset.error());
  // "count" is a record count, or the text "all" for the whole MFT.
  const nlohmann::json* count_value = find_argument(args, "count");
  const bool whole_mft = count_value != nullptr && count_value->is_string() && *count_value == "all";
  auto count = whole_mft ? std::expected<std::uint64_t, std::string>(kWholeMft) : read_u64(args, kScanCommand, "count");
  if (!count) return error_answer(count.error());
  a.file_path = std::move(*file_path);
  a.mode = std::move(*mode);
  a.offset = *offset;
  a.count = *count;

  const RegisteredJob job(job_id_of(args));
  auto result = run_recovery_scan(a, job.context());
  if (!result) return error_answer(std::move(result.error()));
  nlohmann::json object = scan_result_json(std::move(*result));
  return RouterAnswer{true, std::move(object)};
}

}  // namespace

nlohmann::json scan_result_json(ScanResult result) {
  // The object's keys sort as "report", "vfs", which is also the order the page
  // is promised. A damaged volume adds "damage", one object per place; an
  // undamaged one keeps the two keys alone.
  nlohmann::json object = nlohmann::json::object();
  object["report"] = std::move(result.report);
  object["vfs"] = std::move(result.vfs);
  if (!result.damage.empty()) {
    nlohmann::json damage = nlohmann::json::array();
    for (auto& place : result.damage) {
      damage.push_back(nlohmann::json{
          {"position", place.position}, {"what", std::move(place.what)}, {"error", std::move(place.error)}});
    }
    object["damage"] = std::move(damage);
  }
  return object;
}

namespace {

RouterAnswer route_extract(const nlohmann::json& args) {
  ExtractArgs a;
  auto file_path = read_text(args, kExtractCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  auto mode = read_text(args, kExtractCommand, "mode");
  if (!mode) return error_answer(mode.error());
  auto offset = read_u64(args, kExtractCommand, "offset");
  if (!offset) return error_answer(offset.error());
  auto selected_id = read_text(args, kExtractCommand, "selectedId");
  if (!selected_id) return error_answer(selected_id.error());
  auto output_path = read_text(args, kExtractCommand, "outputPath");
  if (!output_path) return error_answer(output_path.error());
  a.file_path = std::move(*file_path);
  a.mode = std::move(*mode);
  a.offset = *offset;
  a.selected_id = std::move(*selected_id);
  a.output_path = std::move(*output_path);

  const RegisteredJob job(job_id_of(args));
  auto result = run_recovery_extract(a, job.context());
  if (!result) return error_answer(std::move(result.error()));
  return RouterAnswer{true, nlohmann::json(std::move(*result))};
}

// The selection of a bulk recovery: an object with optional "states"
// ("deleted", "live" or "all"; "deleted" unless "path" or "ids" narrow the
// selection, then "all"), "path" (a listed path) and "ids" (listing ids as
// texts or non-negative integers).
[[nodiscard]] std::expected<void, std::string> read_selection(const nlohmann::json& args, ExportArgs& out) {
  const auto refuse = [](const std::string& reason) {
    return std::unexpected(argument_error("selection", kExportCommand, reason));
  };
  const nlohmann::json* selection = find_argument(args, "selection");
  if (selection == nullptr) {
    return refuse(fmt::format("command {} missing required key selection", kExportCommand));
  }
  if (!selection->is_object()) {
    return refuse(fmt::format("invalid type: {}, expected a map", describe_value(*selection)));
  }
  if (const auto path = selection->find("path"); path != selection->end() && !path->is_null()) {
    if (!path->is_string())
      return refuse(fmt::format("path: invalid type: {}, expected a string", describe_value(*path)));
    out.path = path->get<std::string>();
  }
  if (const auto ids = selection->find("ids"); ids != selection->end() && !ids->is_null()) {
    if (!ids->is_array())
      return refuse(fmt::format("ids: invalid type: {}, expected a sequence", describe_value(*ids)));
    for (const auto& id : *ids) {
      if (id.is_number_unsigned()) {
        out.ids.push_back(id.get<std::uint64_t>());
        continue;
      }
      if (!id.is_string()) return refuse(fmt::format("ids: invalid id: {}", describe_value(id)));
      const auto parsed = parse_selected_id(id.get<std::string>());
      if (!parsed) return refuse(fmt::format("ids: invalid id: {}: {}", describe_value(id), parsed.error()));
      out.ids.push_back(*parsed);
    }
  }
  out.states = out.path.empty() && out.ids.empty() ? ExportStates::Deleted : ExportStates::All;
  if (const auto states = selection->find("states"); states != selection->end() && !states->is_null()) {
    const std::string text = states->is_string() ? states->get<std::string>() : std::string();
    if (text == "deleted") {
      out.states = ExportStates::Deleted;
    } else if (text == "live") {
      out.states = ExportStates::Live;
    } else if (text == "all") {
      out.states = ExportStates::All;
    } else {
      return refuse(
          fmt::format("states: invalid value: {}, expected \"deleted\", \"live\" or \"all\"", describe_value(*states)));
    }
  }
  return {};
}

RouterAnswer route_export(const nlohmann::json& args) {
  ExportArgs a;
  auto file_path = read_text(args, kExportCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  auto mode = read_text(args, kExportCommand, "mode");
  if (!mode) return error_answer(mode.error());
  auto offset = read_u64(args, kExportCommand, "offset");
  if (!offset) return error_answer(offset.error());
  if (auto selection = read_selection(args, a); !selection) return error_answer(selection.error());
  auto output_dir = read_text(args, kExportCommand, "outputDir");
  if (!output_dir) return error_answer(output_dir.error());
  a.file_path = std::move(*file_path);
  a.mode = std::move(*mode);
  a.offset = *offset;
  a.output_dir = std::move(*output_dir);

  const RegisteredJob job(job_id_of(args));
  auto summary = run_recovery_export(a, job.context());
  if (!summary) return error_answer(std::move(summary.error()));
  nlohmann::json object = nlohmann::json::object();
  object["reportJson"] = std::move(summary->report_json);
  object["reportCsv"] = std::move(summary->report_csv);
  object["selected"] = summary->totals.selected;
  object["complete"] = summary->totals.complete;
  object["partial"] = summary->totals.partial;
  object["failed"] = summary->totals.failed;
  object["bytesWritten"] = summary->totals.bytes_written;
  object["cancelled"] = summary->totals.cancelled;
  return RouterAnswer{true, std::move(object)};
}

// Verifies an image whole; with a "jobId" its progress (bytes read, phase
// "verify") goes to the event sink and "cancel_job" stops it.
RouterAnswer route_verify(const nlohmann::json& args) {
  auto file_path = read_text(args, kVerifyCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  const RegisteredJob job(job_id_of(args));
  auto result = run_image_verify(*file_path, job.context());
  if (!result) return error_answer(std::move(result.error()));
  return RouterAnswer{true, image_verification_json(*result)};
}

// Rescue imaging of "filePath" to "imagePath" with the map "mapPath" (an
// existing map is continued), with optional "retries". With a "jobId" its
// progress goes out as events {jobId, phase, pass, done, total, rescued, bad,
// nonTried, rate, secondsLeft}; cancel_job stops it with the map saved, and
// the answer then says "stopped".
RouterAnswer route_imaging(const nlohmann::json& args) {
  imaging::ImagingRequest request;
  auto file_path = read_text(args, kImagingCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  auto image_path = read_text(args, kImagingCommand, "imagePath");
  if (!image_path) return error_answer(image_path.error());
  auto map_path = read_text(args, kImagingCommand, "mapPath");
  if (!map_path) return error_answer(map_path.error());
  if (const nlohmann::json* retries = find_argument(args, "retries"); retries != nullptr && !retries->is_null()) {
    auto count = read_u64(args, kImagingCommand, "retries");
    if (!count) return error_answer(count.error());
    if (*count > 1000) return error_answer(argument_error("retries", kImagingCommand, "at most 1000 retry passes"));
    request.options.retries = static_cast<int>(*count);
  }
  request.source = *file_path;
  request.image = *image_path;
  request.map = *map_path;
  request.options.command_line = fmt::format("{} (desktop)", kImagingCommand);

  const auto id = job_id_of(args);
  RegisteredJob job(id, false);
  imaging::ImagingProgressFn on_progress;
  if (id) {
    on_progress = [id = *id, sink = current_sink()](const imaging::ImagingProgress& p) {
      if (!sink) return;
      nlohmann::json event = nlohmann::json::object();
      event["jobId"] = id;
      event["phase"] = std::string(p.phase);
      event["pass"] = p.pass;
      event["done"] = p.rescued + p.bad;
      event["total"] = p.size;
      event["rescued"] = p.rescued;
      event["bad"] = p.bad;
      event["nonTried"] = p.non_tried;
      event["rate"] = std::llround(p.rate);
      event["secondsLeft"] = p.seconds_left ? nlohmann::json(std::llround(*p.seconds_left)) : nlohmann::json(nullptr);
      sink(event);
    };
  }
  auto result = imaging::image_source(request, job.context(), on_progress);
  if (!result) return error_answer(std::move(result.error()));
  nlohmann::json object = nlohmann::json::object();
  object["imagePath"] = *image_path;
  object["mapPath"] = *map_path;
  object["size"] = result->size;
  object["rescued"] = result->rescued;
  object["unreadable"] = result->unreadable;
  object["nonTried"] = result->non_tried;
  object["finished"] = result->finished;
  object["stopped"] = result->stopped;
  object["resumed"] = result->resumed;
  nlohmann::json bad = nlohmann::json::array();
  for (const auto& range : result->bad_ranges) bad.push_back({range.begin, range.end});
  object["badRanges"] = std::move(bad);
  object["manifest"] = result->manifest.empty() ? nlohmann::json(nullptr) : nlohmann::json(result->manifest.string());
  object["sha256"] = result->sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(result->sha256);
  return RouterAnswer{true, std::move(object)};
}

RouterAnswer route_cancel(const nlohmann::json& args) {
  auto id = read_text(args, kCancelCommand, "jobId");
  if (!id) return error_answer(id.error());
  std::lock_guard guard(jobs().lock);
  const auto it = jobs().running.find(*id);
  if (it == jobs().running.end()) return RouterAnswer{true, nlohmann::json(false)};
  it->second->request_stop();
  return RouterAnswer{true, nlohmann::json(true)};
}

// An optional boolean argument: absent or null is false.
[[nodiscard]] std::expected<bool, std::string> read_flag(const nlohmann::json& args, std::string_view command,
                                                         std::string_view key) {
  const nlohmann::json* value = find_argument(args, key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) {
    return std::unexpected(
        argument_error(key, command, fmt::format("invalid type: {}, expected a boolean", describe_value(*value))));
  }
  return value->get<bool>();
}

RouterAnswer route_partitions(const nlohmann::json& args) {
  auto file_path = read_text(args, kPartitionsCommand, "filePath");
  if (!file_path) return error_answer(file_path.error());
  auto deep = read_flag(args, kPartitionsCommand, "deep");
  if (!deep) return error_answer(deep.error());
  auto every_sector = read_flag(args, kPartitionsCommand, "everySector");
  if (!every_sector) return error_answer(every_sector.error());
  // A deep search with a "jobId" sends its progress (bytes searched of the
  // source's size, phase "deep_search") as that job's events, and cancel_job
  // stops it: the answer then holds what it found before, with "stopped" and
  // "searched".
  const RegisteredJob job(*deep ? job_id_of(args) : std::nullopt);
  auto result = list_partitions_json(PartitionsArgs{std::move(*file_path), *deep, *every_sector}, job.context());
  if (!result) return error_answer(std::move(result.error()));
  return RouterAnswer{true, nlohmann::json(*result)};
}

// The mode table, for the page: it takes no arguments.
RouterAnswer route_modes() {
  nlohmann::json modes = nlohmann::json::array();
  for (const ModeRow& row : recovery_modes()) {
    nlohmann::json mode = nlohmann::json::object();
    mode["name"] = std::string(row.name);
    mode["title"] = std::string(row.title);
    mode["idMeaning"] = std::string(row.id_meaning);
    mode["extracts"] = row.locate != nullptr;
    modes.push_back(std::move(mode));
  }
  return RouterAnswer{true, std::move(modes)};
}

}  // namespace

void set_job_event_sink(JobEventSink sink) {
  std::lock_guard guard(jobs().lock);
  jobs().sink = std::move(sink);
}

bool is_routed_command(std::string_view name) {
  return name == kScanCommand || name == kExtractCommand || name == kCancelCommand || name == kPartitionsCommand ||
         name == kModesCommand || name == kExportCommand || name == kVerifyCommand || name == kImagingCommand;
}

std::optional<RouterAnswer> route_command(std::string_view name, const nlohmann::json& args) {
  if (name == kExtractCommand) return route_extract(args);
  if (name == kScanCommand) return route_scan(args);
  if (name == kCancelCommand) return route_cancel(args);
  if (name == kPartitionsCommand) return route_partitions(args);
  if (name == kVerifyCommand) return route_verify(args);
  if (name == kModesCommand) return route_modes();
  if (name == kExportCommand) return route_export(args);
  if (name == kImagingCommand) return route_imaging(args);
  return std::nullopt;
}

}  // namespace data_recovery::app
