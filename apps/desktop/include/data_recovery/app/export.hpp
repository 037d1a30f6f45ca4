#pragma once
// Bulk recovery: every selected file of a volume (or every carved file) into
// one output directory, laid out by state and original path, with one report
// of the run written as it goes.
//
// Layout under the output directory:
//   live/<original path>      files the file system still has
//   deleted/<original path>   deleted files whose folder is known
//   orphans/<path>            files whose folder is gone
//   carved/<type>/<name>      carved files (mode "carver")
// An NTFS named stream sits beside its file as "name:stream".
//
// Report: recovery-report.json and recovery-report.csv in the output
// directory (recovery-report-2.json ... when a report of an earlier run is
// there). Both are true after every file: the JSON file is a whole document
// whose totals say "finished": false until the run ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/job.hpp"

namespace data_recovery::app {

// Which entries a recovery takes by their state.
enum class ExportStates : std::uint8_t { Deleted, Live, All };

// In mode "carver" every carved file counts as taken by any state.
struct ExportArgs {
  std::string file_path;
  std::string mode;  // "ntfs", "exfat" or "carver"
  std::uint64_t offset = 0;
  ExportStates states = ExportStates::Deleted;
  // When not empty, only the entry with this path as the listing shows it,
  // and everything below it, is taken.
  std::string path;
  // When not empty, only these listing ids (and everything below a directory
  // among them) are taken.
  std::vector<std::uint64_t> ids;
  std::string output_dir;
};

struct ExportTotals {
  std::uint64_t selected = 0;  // files the selection took
  std::uint64_t complete = 0;
  std::uint64_t partial = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_written = 0;
  bool cancelled = false;  // stopped before every selected file was tried
};

struct ExportSummary {
  std::string report_json;  // paths of the two report files
  std::string report_csv;
  ExportTotals totals;
};

// Recovers the selection; a file that cannot be recovered is reported failed
// and the run goes on. Fails with one error text, before anything is written,
// when the source or the mode is refused, the output directory is missing or
// refused by the safe writer, or the volume cannot be read at all. A stop
// requested through `job` ends the run after the file being written is
// dropped (never named): the run answers its summary with `cancelled` set,
// and the report lists exactly the files that were named.
[[nodiscard]] std::expected<ExportSummary, std::string> run_recovery_export(const ExportArgs& args,
                                                                            const core::JobContext& job);

// A file system name made safe as one component of an output path: "/" and
// control characters (C0, DEL, C1) become "_", ".", ".." and the empty name
// gain a leading "_", and a name longer than 255 bytes is cut at a character
// boundary. `changed` tells whether anything was replaced.
struct SafeName {
  std::string name;
  bool changed = false;
};
[[nodiscard]] SafeName safe_component(std::string_view name);

// The name used when `name` is taken: "~ID" before the extension
// ("a.txt" → "a~81.txt"), and "~ID-N" for the N-th further try.
[[nodiscard]] std::string clash_name(std::string_view name, std::uint64_t id, unsigned attempt);

// An NTFS time (100 ns units since 1601) or a packed exFAT time as seconds
// since 1970; nothing when the value is none of a real time.
[[nodiscard]] std::optional<std::int64_t> ntfs_time_to_unix(std::uint64_t filetime);
[[nodiscard]] std::optional<std::int64_t> exfat_time_to_unix(std::uint64_t packed);

}  // namespace data_recovery::app
