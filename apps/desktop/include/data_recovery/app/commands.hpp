#pragma once
// The two recovery commands. Every failure is one user-visible text.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app {

struct ScanResult {
  std::string report;
  std::string vfs;
  // The places that could not be read or parsed, in the order the scan met
  // them; the scan went on without them. Empty on an undamaged volume.
  std::vector<core::DamageEntry> damage;
  // When the scan was asked to defer its listing and could: the tree whose
  // listing `vfs` would hold, `vfs` then being empty. write_vfs_text prints it
  // without the whole text ever being held beside the tree.
  std::shared_ptr<const vfs::VfsTree> listing = {};
};

// The record count that asks for the whole MFT ("all" in the scan's JSON and on
// the command line): any count at or past the MFT's records reads them all.
inline constexpr std::uint64_t kWholeMft = std::numeric_limits<std::uint64_t>::max();

struct ScanArgs {
  std::string file_path;
  std::string mode;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  // When set, the map of the source's unreadable sectors found by this scan is
  // written there in GNU ddrescue's mapfile format, also when the scan fails.
  std::string bad_sector_map = {};
  // Asks for the listing as a tree to print (ScanResult::listing) rather than
  // as text; an NTFS scan of a whole MFT then never holds both at once.
  bool defer_listing = false;
};

struct ExtractArgs {
  std::string file_path;
  std::string mode;
  std::uint64_t offset = 0;
  std::string selected_id;
  std::string output_path;
  std::string bad_sector_map = {};  // as in ScanArgs
};

// The source stack every command reads through: the opened source, the job's
// stop request above it, and above that the retry layer that zero-fills
// unreadable sectors and records them in `map` (absolute positions). The job
// is given the map for as long as the stack lives.
class SourceStack {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<SourceStack>, std::string> open(const std::string& path,
                                                                                     const core::JobContext& job,
                                                                                     core::BadSectorMap& map);
  SourceStack(const SourceStack&) = delete;
  SourceStack& operator=(const SourceStack&) = delete;
  ~SourceStack();

  // What the readers read.
  [[nodiscard]] const core::BlockSource& source() const { return resilient_; }
  [[nodiscard]] std::uint64_t size() const { return opened_->size(); }
  // The opened file's or device's identity as it stands now; nothing when the
  // source has none to give.
  [[nodiscard]] std::optional<core::SourceIdentity> identity() const;

 private:
  SourceStack(std::unique_ptr<core::BlockSource> opened, const core::JobContext& job, core::BadSectorMap& map);
  std::unique_ptr<core::BlockSource> opened_;
  const core::JobContext& job_;
  core::CancellableSource cancellable_;
  core::ResilientSource resilient_;
};

// Observes long work: bytes covered so far and the total. It never changes a result.
using ProgressFn = std::function<void(std::uint64_t bytes_done, std::uint64_t total)>;

// Scans the source in the given mode; fails with the command's error text.
[[nodiscard]] std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args);
// The same, reporting the carve's progress to `progress` (mode "carver").
[[nodiscard]] std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args,
                                                                       const ProgressFn& progress);

// The same, as a job: progress goes to `job` (its phase is the mode), and a stop
// requested through it ends the scan at its next read of the source with the
// cancelled message.
[[nodiscard]] std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args,
                                                                       const core::JobContext& job);

// Recovers one entry to the output path; answers the five-line success message
// or fails with the command's error text.
[[nodiscard]] std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args);
// The same, reporting the carve's progress to `progress` (mode "carver").
[[nodiscard]] std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args,
                                                                           const ProgressFn& progress);

// The same, as a job: a stop requested through `job` before the bytes are
// written answers the cancelled message and writes nothing.
[[nodiscard]] std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args,
                                                                           const core::JobContext& job);

// Pieces of the carver pipelines that the command-line tool reuses.

// The listing extension of a carved type or subtype ("png", "jpg", ..., "doc", "docx"; "bin" for any other).
[[nodiscard]] std::string_view carved_extension(std::string_view file_type);
// The carved file's name without the leading slash: carved_OFFSET_SIZE.EXT.
[[nodiscard]] std::string carved_file_name(const file_carver::CarvedFile& file);
// Carves the whole source with the options both commands use.
[[nodiscard]] std::expected<std::vector<file_carver::CarvedFile>, std::string> carve_whole_source(
    const core::BlockSource& source, const ProgressFn& progress);
// Reads a carved file's bytes whole; fails with the read's error text, or with
// the short-read message when fewer bytes arrive than were carved.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_carved_bytes(
    const core::BlockSource& source, const file_carver::CarvedFile& file);
// Delivers a carved file's bytes to `sink` block by block; fails with the
// read's error text, with the short-read message when the source ends before
// the carved size, or with an empty text when the sink stops.
[[nodiscard]] std::expected<void, std::string> deliver_carved(const core::BlockSource& source,
                                                              const file_carver::CarvedFile& file,
                                                              core::DataSink& sink);
// True when the metadata query on `path` (following links) succeeds.
[[nodiscard]] bool source_path_exists(const std::string& path);

// Parses a selected id as an unsigned 64-bit decimal number (one leading "+"
// allowed); fails with the parse error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_selected_id(std::string_view text);

}  // namespace data_recovery::app
