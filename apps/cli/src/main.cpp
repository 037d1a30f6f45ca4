// data-recovery-cli: the workbench's recovery commands from a shell. Every
// subcommand runs the same command code as the window and answers the same
// texts. Exit status: 0 success, 1 a recovery error, 2 a usage error.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "carve_dir.hpp"
#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/export.hpp"
#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/app/partitions.hpp"
#include "data_recovery/app/router.hpp"
#include "data_recovery/app/verify.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "image_command.hpp"
#include "progress.hpp"

namespace {

using namespace data_recovery;

constexpr int kExitOk = 0;
constexpr int kExitRecoveryError = 1;
constexpr int kExitUsage = 2;

// Dumps JSON as UTF-8; bytes that are not valid UTF-8 (a path given on the
// command line, say) become U+FFFD rather than failing the output.
template <typename Json>
std::string to_json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(std::string_view text, int status = kExitRecoveryError) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  return status;
}

// A byte offset or count: an unsigned 64-bit decimal number.
CLI::Validator unsigned_64() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const auto parsed = app::parse_selected_id(value);
        return parsed ? std::string() : parsed.error();
      },
      "UINT64", "unsigned 64-bit");
}

// A record count: an unsigned 64-bit decimal number, or "all" for the whole MFT.
CLI::Validator record_count() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value == "all") return {};
        const auto parsed = app::parse_selected_id(value);
        return parsed ? std::string() : parsed.error();
      },
      "UINT64|all", "record count");
}

std::uint64_t as_count(const std::string& text) {
  if (text == "all") return app::kWholeMft;
  const auto parsed = app::parse_selected_id(text);
  return parsed ? *parsed : 0;
}

std::uint64_t as_u64(const std::string& text) {
  // The validator has already accepted the text.
  const auto parsed = app::parse_selected_id(text);
  return parsed ? *parsed : 0;
}

void print_scan(const app::ScanResult& result, std::string_view format) {
  if (format == "json") {
    // The window's answer: "damage" is there when the scan met damaged places.
    const nlohmann::json object = app::scan_result_json(result);
    print_out(to_json_text(object) + "\n");
    return;
  }
  // The report ends with the damaged places, when there are any. The listing
  // follows a blank line; it is printed as it is, not copied (a whole MFT's
  // listing runs to tens of MiB).
  std::string text = result.report;
  if (text.empty() || text.back() != '\n') text += '\n';
  if (result.listing) {
    // A deferred listing is printed as the tree is walked, a MiB at a time.
    if (!result.listing->entries().empty()) text += '\n';
    print_out(text);
    app::write_vfs_text(*result.listing, print_out);
    return;
  }
  if (!result.vfs.empty()) text += '\n';
  print_out(text);
  if (!result.vfs.empty()) print_out(result.vfs);
}

// How progress is shown on standard error: "terminal", a line redrawn in place
// (only when standard error is a terminal), or "json", one object per line.
std::string g_progress_format = "terminal";

// Runs `work` with its progress on standard error and finishes a terminal line
// before anything else is printed.
template <typename Work>
auto with_progress(std::string_view mode, Work work, std::string_view label = {}) {
  if (g_progress_format == "json") {
    // The phase is the mode, as in the window's job events.
    cli::JsonProgress progress(stderr, std::string(mode));
    return work([&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
  }
  // Carving reads the whole source; mode "ntfs" reads its MFT records.
  cli::ProgressLine progress(stderr, std::string(!label.empty()   ? label
                                                 : mode == "ntfs" ? "reading MFT records"
                                                                  : "carving"));
  const app::ProgressFn on_progress = [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
  return work(progress.enabled() ? on_progress : app::ProgressFn{});
}

// Where --bad-sector-map asks the map of unreadable sectors to be written.
std::string g_bad_sector_map;

int run_scan(const std::string& file, const std::string& mode, std::uint64_t offset, std::uint64_t count,
             const std::string& format) {
  auto result = with_progress(mode, [&](const app::ProgressFn& on_progress) {
    // Text output prints the listing from the tree; JSON holds it as one string.
    return app::run_recovery_scan(app::ScanArgs{file, mode, offset, count, g_bad_sector_map, format == "text"},
                                  on_progress);
  });
  if (!result) return fail(result.error());
  print_scan(*result, format);
  return kExitOk;
}

int run_extract(const std::string& file, const std::string& mode, std::uint64_t offset, const std::string& id,
                const std::string& output) {
  auto result = with_progress(
      mode,
      [&](const app::ProgressFn& on_progress) {
        return app::run_recovery_extract(app::ExtractArgs{file, mode, offset, id, output, g_bad_sector_map},
                                         on_progress);
      },
      // A file system's entry is found directly; what takes time is its data.
      mode == "carver" ? "carving" : "recovering the file");
  if (!result) return fail(result.error());
  print_out(*result + "\n");
  return kExitOk;
}

int run_carve(const std::string& file, const std::string& output_dir, const std::string& format) {
  auto run = with_progress("carver", [&](const app::ProgressFn& on_progress) {
    return cli::carve_into_directory(file, output_dir, on_progress, g_bad_sector_map);
  });
  if (!run) return fail(run.error());

  const std::size_t failed = run->failed();
  const std::size_t written = run->files.size() - failed;
  if (format == "json") {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& o : run->files) {
      nlohmann::ordered_json item;
      item["name"] = o.name;
      item["type"] = o.file.file_type;
      item["offset"] = o.file.offset;
      item["size"] = o.file.size;
      item["sha256"] = o.file.sha256;
      // A file over unreadable sectors says so and names them, relative to its start.
      if (o.file.partial()) {
        item["status"] = "partial";
        nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
        for (const auto range : o.file.unreadable) ranges.push_back({range.begin, range.end});
        item["missing_ranges"] = std::move(ranges);
      }
      // Found by its footer only: nothing of its structure was checked.
      if (o.file.unvalidated) item["unvalidated"] = true;
      item["output"] = o.output;
      item["manifest"] = o.manifest ? nlohmann::ordered_json(*o.manifest) : nlohmann::ordered_json(nullptr);
      item["error"] = o.error ? nlohmann::ordered_json(*o.error) : nlohmann::ordered_json(nullptr);
      files.push_back(std::move(item));
    }
    nlohmann::ordered_json object;
    object["source"] = file;
    object["output_dir"] = output_dir;
    object["files"] = std::move(files);
    object["carved"] = run->files.size();
    object["written"] = written;
    object["failed"] = failed;
    if (run->unreadable_ranges != 0) {
      object["unreadable_bytes"] = run->unreadable_bytes;
      object["unreadable_ranges"] = run->unreadable_ranges;
    }
    print_out(to_json_text(object, 2) + "\n");
  } else {
    std::string text;
    for (const auto& o : run->files) {
      std::string missing;
      for (const auto range : o.file.unreadable) {
        fmt::format_to(std::back_inserter(missing), "{}{}-{}", missing.empty() ? "\tpartial missing=" : ",",
                       range.begin, range.end);
      }
      fmt::format_to(std::back_inserter(text), "{}\t{}\toffset={}\tsize={}\tsha256={}\t{}{}{}\n", o.name,
                     o.file.file_type, o.file.offset, o.file.size, o.file.sha256,
                     o.error ? "FAILED: " + *o.error : std::string("written"), missing,
                     o.file.unvalidated ? "\tunvalidated" : "");
    }
    fmt::format_to(std::back_inserter(text), "total: {} carved, {} written, {} failed\n", run->files.size(), written,
                   failed);
    if (run->unreadable_ranges != 0) {
      fmt::format_to(std::back_inserter(text), "unreadable: {} bytes in {} ranges\n", run->unreadable_bytes,
                     run->unreadable_ranges);
    }
    print_out(text);
  }
  if (failed == 0) return kExitOk;
  for (const auto& o : run->files) {
    if (o.error) std::fprintf(stderr, "%s: %s\n", o.name.c_str(), o.error->c_str());
  }
  return kExitRecoveryError;
}

// The path handed to the commands that write. A bare file name is handed on
// as "./name", the same file, so that the manifest's source line reads as a
// path relative to where the tool ran. A name that does not exist is passed
// on as typed, so that the command's message shows it unchanged.
std::string writable_source_path(const std::string& file) {
  if (file.find('/') != std::string::npos || !app::source_path_exists(file)) return file;
  return "./" + file;
}

// The job of a bulk recovery, for the interrupt handler: Ctrl-C stops the
// run between two blocks, and the report still tells the truth.
std::atomic<core::JobContext*> g_export_job{nullptr};

extern "C" void stop_export(int /*signal*/) {
  if (auto* job = g_export_job.load()) job->request_stop();
}

// Splits "1,2,3" into ids; the first entry that is not an unsigned 64-bit
// decimal number is the error's argument.
std::expected<std::vector<std::uint64_t>, std::string> parse_ids(const std::string& text) {
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto id = app::parse_selected_id(item);
    if (!id) return std::unexpected(fmt::format("--ids: {:?}: {}", item, id.error()));
    ids.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

// Runs `work` with a job whose progress goes to standard error (a JSON line
// per event with the phase `phase`, or a terminal line labelled `label`) and
// which Ctrl-C and SIGTERM ask to stop; the terminal line is finished before
// the result is returned.
template <typename Work>
auto with_stoppable_job(const char* phase, const char* label, Work work) {
  std::unique_ptr<cli::JsonProgress> json_progress;
  std::unique_ptr<cli::ProgressLine> line;
  if (g_progress_format == "json") {
    json_progress = std::make_unique<cli::JsonProgress>(stderr, phase);
  } else {
    line = std::make_unique<cli::ProgressLine>(stderr, label);
  }
  core::JobContext job([&](const core::JobProgress& p) {
    if (json_progress) json_progress->update(p.done, p.total);
    if (line && line->enabled()) line->update(p.done, p.total);
  });
  g_export_job.store(&job);
  std::signal(SIGINT, stop_export);
  std::signal(SIGTERM, stop_export);
  auto result = work(job);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  g_export_job.store(nullptr);
  line.reset();
  return result;
}

int run_partitions(const std::string& file, bool deep, bool every_sector, const std::string& format) {
  const app::PartitionsArgs args{file, deep, every_sector};
  // Ctrl-C ends a deep search where it stands: what it found so far is
  // printed, said to be incomplete, and the exit status is not success.
  bool stopped = false;
  auto listing = with_stoppable_job("deep_search", "searching for lost volumes",
                                    [&](const core::JobContext& job) -> std::expected<std::string, std::string> {
                                      if (format == "json") {
                                        auto json = app::list_partitions_json(args, job);
                                        if (!json) return std::unexpected(std::move(json.error()));
                                        stopped = json->value("stopped", false);
                                        return to_json_text(*json, 2) + "\n";
                                      }
                                      auto text = app::list_partitions_text(args, job);
                                      stopped = job.stop_requested();
                                      return text;
                                    });
  if (!listing) return fail(listing.error());
  print_out(*listing);
  return stopped ? kExitRecoveryError : kExitOk;
}

int run_recover(const app::ExportArgs& args, const std::string& format) {
  auto summary = with_stoppable_job("export", "recovering files",
                                    [&](const core::JobContext& job) { return app::run_recovery_export(args, job); });
  if (!summary) return fail(summary.error());
  const auto& t = summary->totals;
  if (format == "json") {
    nlohmann::ordered_json object;
    object["report_json"] = summary->report_json;
    object["report_csv"] = summary->report_csv;
    object["selected"] = t.selected;
    object["complete"] = t.complete;
    object["partial"] = t.partial;
    object["failed"] = t.failed;
    object["bytes_written"] = t.bytes_written;
    object["cancelled"] = t.cancelled;
    print_out(to_json_text(object, 2) + "\n");
  } else {
    print_out(fmt::format(
        "selected: {}\ncomplete: {}\npartial: {}\nfailed: {}\nbytes_written: {}\n{}report: {}\nreport: {}\n",
        t.selected, t.complete, t.partial, t.failed, t.bytes_written,
        t.cancelled ? "cancelled: the run was stopped before every file was tried\n" : "", summary->report_json,
        summary->report_csv));
  }
  return t.failed == 0 && !t.cancelled ? kExitOk : kExitRecoveryError;
}

// Verifies an image; Ctrl-C stops the reading, and the run is then reported
// as stopped, not verified.
int run_verify(const std::string& file, const std::string& format) {
  auto result = with_stoppable_job("verify", "verifying",
                                   [&](const core::JobContext& job) { return app::run_image_verify(file, job); });
  if (!result) return fail(result.error());
  if (format == "json") {
    print_out(to_json_text(app::image_verification_json(*result), 2) + "\n");
  } else {
    print_out(app::image_verification_text(*result));
  }
  return result->verified() ? kExitOk : kExitRecoveryError;
}

int run_invoke(const std::string& command, const std::string& json_args) {
  if (!app::is_routed_command(command)) return fail(fmt::format("unknown command: {}", command), kExitUsage);
  const nlohmann::json args = nlohmann::json::parse(json_args, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return fail("JSON-ARGS is not valid JSON", kExitUsage);
  const auto answer = app::route_command(command, args);
  if (!answer) return fail(fmt::format("unknown command: {}", command), kExitUsage);
  print_out(to_json_text(answer->value) + "\n");
  return answer->ok ? kExitOk : kExitRecoveryError;
}

// "Carve PNG, JPEG, ... and ELF files into a directory", the types from the carver's table.
std::string carve_help() {
  // Rows that carve one type (TIFF's two byte orders) name it once.
  std::vector<std::string_view> names;
  for (const auto& format : data_recovery::file_carver::carved_formats()) {
    if (std::find(names.begin(), names.end(), format.name) == names.end()) names.push_back(format.name);
  }
  std::string types;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) types += i + 1 == names.size() ? " and " : ", ";
    types += names[i];
  }
  return fmt::format("Carve {} files into a directory", types);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Recover files from disk images and devices, read-only.", "data-recovery-cli"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.footer(
      "Exit status: 0 on success, 1 when the recovery command answers an error (its text on standard error), "
      "2 for a usage error.\nThe source is only read; outputs are never overwritten and never written into the "
      "source's directory.");

  std::string file;
  std::string output;
  std::string output_dir;
  std::string id;
  std::string mode;
  std::string offset_text = "0";
  std::string count_text = "all";
  std::string format = "text";
  std::string command;
  std::string json_args;
  std::string partition_text;
  bool deep = false;
  bool every_sector = false;

  const auto add_file = [&](CLI::App* sub) {
    sub->add_option("--file", file, "disk image or device to read (never written)")->required();
  };
  const auto add_offset = [&](CLI::App* sub, const char* what) {
    sub->add_option("--offset", offset_text, what)->check(unsigned_64())->capture_default_str();
  };
  // --partition N: the N-th entry of the `partitions` list gives the offset.
  const auto add_partition = [&](CLI::App* sub) {
    sub->add_option("--partition", partition_text,
                    "number of the partition (from 1, as `partitions` lists them) whose start is the offset")
        ->check(unsigned_64())
        ->excludes(sub->get_option("--offset"));
  };
  const auto add_progress = [&](CLI::App* sub) {
    sub->add_option("--progress", g_progress_format,
                    "progress on standard error: terminal (a line redrawn in place, only on a terminal) or json "
                    "(one object per line: {\"phase\",\"done\",\"total\",\"rate_bytes_per_second\",\"seconds_left\"}, "
                    "bytes, seconds_left null until a rate is known)")
        ->check(CLI::IsMember({"terminal", "json"}))
        ->capture_default_str();
  };
  const auto add_map = [&](CLI::App* sub) {
    sub->add_option("--bad-sector-map", g_bad_sector_map,
                    "write the map of unreadable sectors met to FILE in GNU ddrescue's mapfile format "
                    "(replaced if it exists; not on the source's disk)");
  };
  const auto add_format = [&](CLI::App* sub) {
    sub->add_option("--format", format, "output format")->check(CLI::IsMember({"text", "json"}))->capture_default_str();
  };

  CLI::App* ntfs = app.add_subcommand("ntfs-extract", "Recover the data of one MFT record of an NTFS volume");
  add_file(ntfs);
  ntfs->add_option("--record", id, "MFT record number (the listing's id)")->required();
  ntfs->add_option("--output", output, "file to create; never overwritten, not in the source's directory")->required();
  add_offset(ntfs, "byte offset of the volume in the source");
  add_partition(ntfs);
  add_progress(ntfs);
  add_map(ntfs);

  CLI::App* exfat = app.add_subcommand("exfat-extract", "Recover the data of one exFAT directory entry");
  add_file(exfat);
  exfat->add_option("--entry-id", id, "entry id (the listing's id)")->required();
  exfat->add_option("--output", output, "file to create; never overwritten, not in the source's directory")->required();
  add_offset(exfat, "byte offset of the volume in the source");
  add_partition(exfat);
  add_progress(exfat);
  add_map(exfat);

  CLI::App* apfs = app.add_subcommand("apfs-info", "Verify an APFS container superblock and list its volumes");
  add_file(apfs);
  add_offset(apfs, "byte offset of the container in the source");
  add_partition(apfs);
  add_format(apfs);
  add_progress(apfs);
  add_map(apfs);

  CLI::App* carve = app.add_subcommand("carve", carve_help());
  add_file(carve);
  carve->add_option("--output-dir", output_dir, "directory for the carved files (created when missing)")->required();
  add_format(carve);
  add_offset(carve, "accepted for symmetry; carving always covers the whole source");
  add_progress(carve);
  add_map(carve);

  CLI::App* scan = app.add_subcommand("scan", "Scan a source and print its report and listing");
  std::vector<std::string> mode_names;
  for (const auto& row : app::recovery_modes()) mode_names.emplace_back(row.name);
  scan->add_option("--mode", mode, "scan mode")->required()->check(CLI::IsMember(mode_names));
  add_file(scan);
  add_offset(scan, "byte offset of the volume or container in the source");
  add_partition(scan);
  scan->add_option("--count", count_text, "MFT records to read, or all of them (mode ntfs)")
      ->check(record_count())
      ->capture_default_str();
  add_format(scan);
  add_progress(scan);
  add_map(scan);

  CLI::App* recover = app.add_subcommand(
      "recover",
      "Recover many files at once into a directory, laid out as live/, deleted/, orphans/ (carved/ in mode carver), "
      "with one report (recovery-report.json and .csv)");
  std::string recover_mode;
  recover->add_option("--mode", recover_mode, "recovery mode")
      ->required()
      ->check(CLI::IsMember({"ntfs", "exfat", "carver"}));
  add_file(recover);
  add_offset(recover, "byte offset of the volume in the source");
  add_partition(recover);
  recover
      ->add_option("--output-dir", output_dir,
                   "existing directory to recover into (never the source's directory; nothing in it is overwritten)")
      ->required();
  bool want_deleted = false;
  bool want_live = false;
  bool want_all = false;
  std::string select_path;
  std::string select_ids;
  auto* deleted_flag =
      recover->add_flag("--deleted", want_deleted, "deleted and orphaned files (the default without --path or --ids)");
  auto* live_flag = recover->add_flag("--live", want_live, "files the file system still has");
  auto* all_flag = recover->add_flag("--all", want_all, "every file (the default with --path or --ids)");
  deleted_flag->excludes(live_flag)->excludes(all_flag);
  live_flag->excludes(all_flag);
  recover->add_option("--path", select_path, "only this entry and what lies below it, by its listed path");
  recover->add_option("--ids", select_ids, "only these listing ids (comma-separated; a folder brings its subtree)");
  add_format(recover);
  add_progress(recover);

  CLI::App* parts = app.add_subcommand(
      "partitions", "List the partitions of a disk (GPT, DOS with logical partitions, hybrid) and their file systems");
  add_file(parts);
  parts->add_flag("--deep", deep, "also search for volumes that no partition table points to");
  parts
      ->add_flag("--every-sector", every_sector,
                 "with --deep, look at every sector instead of every 1 MiB and the cylinder boundaries")
      ->needs(parts->get_option("--deep"));
  add_format(parts);

  CLI::App* verify = app.add_subcommand(
      "verify",
      "Read a whole image (E01 segments, split raw parts or a raw file), compute its MD5, SHA-1 and SHA-256, compare "
      "them with the digests stored in it and report the container's state; exit status 0 only when verified");
  add_file(verify);
  add_format(verify);
  add_progress(verify);
  cli::ImageCommandArgs image_args;
  CLI::App* image = app.add_subcommand(
      "image",
      "Copy a failing disk to a raw image file first, resumable, with a GNU ddrescue-compatible map (the image is "
      "always written raw, never as E01)");
  image->add_option("--file", image_args.file, "disk image or device to read (never written)")->required();
  image
      ->add_option("--output", image_args.output,
                   "raw image file to create; never overwritten, not in the source's directory (the image of a map "
                   "being resumed is continued)")
      ->required();
  image
      ->add_option("--map", image_args.map,
                   "map file in GNU ddrescue's format: created, saved at least every 30 seconds, and continued "
                   "when it exists (ddrescue's own maps too)")
      ->required();
  image
      ->add_option("--save-interval", image_args.save_interval,
                   "seconds between two saves of the map (at most 30; a killed run loses at most this much work)")
      ->check(CLI::Range(0.01, 30.0))
      ->capture_default_str();
  image->add_option("--retries", image_args.retries, "retry passes over the bad sectors")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  image
      ->add_option("--progress", image_args.progress,
                   "progress on standard error: terminal (a line redrawn in place, only on a terminal) or json "
                   "(one object per line: {\"phase\",\"pass\",\"position\",\"size\",\"rescued\",\"bad\","
                   "\"non_tried\",\"rate_bytes_per_second\",\"seconds_left\"})")
      ->check(CLI::IsMember({"terminal", "json"}))
      ->capture_default_str();
  image->add_option("--format", image_args.format, "output format")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();

  CLI::App* invoke = app.add_subcommand(
      "invoke", "Run run_recovery_scan or run_recovery_extract with JSON arguments and print the JSON answer");
  invoke->add_option("COMMAND", command, "command name")->required();
  invoke->add_option("JSON-ARGS", json_args, "the command's arguments as one JSON object")->required();

  // A first word that names no subcommand is reported as such, rather than as
  // a missing subcommand.
  if (argc > 1 && argv[1][0] != '\0' && argv[1][0] != '-') {
    const std::string_view first = argv[1];
    const auto subcommands = app.get_subcommands([](CLI::App*) { return true; });
    const auto names_it = [&](CLI::App* sub) { return sub->check_name(std::string(first)); };
    if (std::none_of(subcommands.begin(), subcommands.end(), names_it)) {
      return fail(fmt::format("unknown subcommand: {}\nRun with --help for more information.", first), kExitUsage);
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }

  if (parts->parsed()) return run_partitions(file, deep, every_sector, format);
  if (verify->parsed()) return run_verify(file, format);
  if (image->parsed()) {
    for (int i = 0; i < argc; ++i) image_args.command_line += (i == 0 ? "" : " ") + std::string(argv[i]);
    image_args.file = writable_source_path(image_args.file);
    return cli::run_image_command(image_args);
  }
  std::uint64_t offset = as_u64(offset_text);
  if (!partition_text.empty()) {
    const auto start = app::partition_offset(file, as_u64(partition_text));
    if (!start) return fail(start.error());
    offset = *start;
  }
  if (ntfs->parsed()) return run_extract(writable_source_path(file), "ntfs", offset, id, output);
  if (exfat->parsed()) return run_extract(writable_source_path(file), "exfat", offset, id, output);
  if (apfs->parsed()) return run_scan(file, "apfs", offset, 0, format);
  if (carve->parsed()) return run_carve(writable_source_path(file), output_dir, format);
  if (scan->parsed()) return run_scan(file, mode, offset, as_count(count_text), format);
  if (invoke->parsed()) return run_invoke(command, json_args);
  if (recover->parsed()) {
    app::ExportArgs args;
    args.file_path = writable_source_path(file);
    args.mode = recover_mode;
    args.offset = offset;
    args.output_dir = output_dir;
    args.path = select_path;
    if (!select_ids.empty()) {
      auto ids = parse_ids(select_ids);
      if (!ids) return fail(ids.error(), kExitUsage);
      args.ids = std::move(*ids);
    }
    const bool narrowed = !args.path.empty() || !args.ids.empty();
    args.states = want_live      ? app::ExportStates::Live
                  : want_all     ? app::ExportStates::All
                  : want_deleted ? app::ExportStates::Deleted
                  : narrowed     ? app::ExportStates::All
                                 : app::ExportStates::Deleted;
    return run_recover(args, format);
  }
  return kExitUsage;
}
