#pragma once
// A scan kept as data, and the sessions kept between commands.
//
// A scan of one mode over one source gives a ScanModel: the entries (the vfs
// tree), the report as ordered fields, the damaged places and the unreadable
// ranges, and what the mode needs to find an entry's bytes again (the NTFS
// boot sector and MFT layout, the exFAT entries' clusters, the carve). The scan
// command's texts are built from it; the extraction and the bulk recovery read
// it directly.
//
// The models of this process's scans are kept under the identity of the
// source each one read, its mode and its volume offset, so that an extraction
// or a bulk recovery after a scan uses the scan instead of reading the volume
// again. A session is such a model together with the source stack a command
// opened: the model never holds the source, which each command opens anew and
// whose identity decides whether a kept model still describes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app {

// One "key: value" line of a report.
struct ReportField {
  std::string key;
  std::string value;
  bool operator==(const ReportField&) const = default;
};

// Where an NTFS volume's records lie: enough to read any record by its number.
struct NtfsVolumeModel {
  fs_ntfs::NtfsBootSector boot;
  fs_ntfs::MftLayout layout;
};

// What reading an exFAT entry's data needs, without its name.
struct ExfatPlace {
  std::uint64_t id = 0;  // the entry set's position
  std::uint64_t data_length = 0;
  std::uint32_t first_cluster = 0;
  bool no_fat_chain = false;
  bool deleted = false;
  bool directory = false;
};

struct ExfatVolumeModel {
  fs_exfat::ExFatBootSector boot;
  std::vector<ExfatPlace> places;  // sorted by id
  // The place with this id, or null.
  [[nodiscard]] const ExfatPlace* find(std::uint64_t id) const;
  // The entry a place stands for, as the walk gave it (names left out).
  [[nodiscard]] static fs_exfat::ExFatEntry entry_of(const ExfatPlace& place);
};

struct CarveModel {
  std::vector<file_carver::CarvedFile> files;  // in the carve's order
  // The carved file starting at `offset`, or null.
  [[nodiscard]] const file_carver::CarvedFile* find(std::uint64_t offset) const;
};

// APFS lists but keeps nothing to read files with.
using VolumeModel = std::variant<std::monostate, NtfsVolumeModel, ExfatVolumeModel, CarveModel>;

struct ScanModel {
  std::string mode;
  std::uint64_t offset = 0;
  // The report: its first line, then one line per field in order, then the
  // damage lines and the unreadable lines.
  std::string heading;
  std::vector<ReportField> fields;
  // NTFS ends every line of its report with a line feed; the other reports
  // put none after their last line.
  bool lines_end_with_line_feed = false;
  // Every entry the scan found (for the carver one per carved file).
  std::shared_ptr<const vfs::VfsTree> tree;
  std::vector<core::DamageEntry> damage;
  // The source's unreadable ranges the scan met, merged, in order.
  std::vector<core::ByteInterval> unreadable;
  // False when the tree holds only part of the volume (an NTFS scan of its
  // first records): such a model serves single extractions, not a bulk
  // recovery of the whole volume.
  bool whole_volume = true;
  VolumeModel volume;

  // The report text as the scan command answers it.
  [[nodiscard]] std::string report_text() const;
  // The listing text as the scan command answers it.
  [[nodiscard]] std::string listing_text() const;
  // About how many bytes the model holds, for the bound on kept sessions.
  [[nodiscard]] std::uint64_t estimated_bytes() const;
};

// The scan command's answer built from a model: its report, and its listing
// as text or, with `defer_listing` in mode "ntfs", as the tree.
[[nodiscard]] ScanResult scan_result_of(const std::shared_ptr<const ScanModel>& model, bool defer_listing);

// Scans `source` in `args.mode` at `args.offset` (an NTFS scan reads
// `args.count` records); fails with the reader's error text, or the
// unknown-mode text. The unreadable ranges are not filled in: they are the
// source stack's to give.
[[nodiscard]] std::expected<ScanModel, std::string> scan_model(const core::BlockSource& source, const ScanArgs& args,
                                                               const ProgressFn& progress);

// An opened source stack with the model of a scan of it: one just made, or
// one kept from an earlier command on the unchanged source.
struct Session {
  std::unique_ptr<SourceStack> stack;
  std::shared_ptr<const ScanModel> model;
  bool kept = false;  // the model came from an earlier command
};

// Keeps `model` for later commands on the source `stack` read. The most recent
// model is always kept; older ones are dropped, oldest first, once more than
// kMostKeptSessions are kept or their estimated sizes together pass
// kKeptSessionBytes. A file-system model of a block device is not kept: a
// device's identity does not change with its contents (carves are kept, their
// files checked by digest when recovered).
inline constexpr std::size_t kMostKeptSessions = 4;
inline constexpr std::uint64_t kKeptSessionBytes = std::uint64_t{512} << 20;
void keep_session(const SourceStack& stack, std::shared_ptr<const ScanModel> model);
// The model kept for this source (as it stands now), mode and offset, or null.
[[nodiscard]] std::shared_ptr<const ScanModel> kept_session(const SourceStack& stack, std::string_view mode,
                                                            std::uint64_t offset);
// How many models are kept, and drops them all (for tests).
[[nodiscard]] std::size_t kept_session_count();
void forget_kept_sessions();

}  // namespace data_recovery::app
