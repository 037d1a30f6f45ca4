#pragma once
// The per-mode pipelines that the command frames dispatch to. Each receives the
// source the frame opened and answers texts or the command's error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/core/following_sha256.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::app {

struct RecoveredData {
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> source_record;  // the MFT record number in mode "ntfs"
  // The ranges of `bytes` that could not be recovered and hold zeros; empty
  // when the file came back whole.
  std::vector<safe_writer::MissingRange> missing;
  // The digest of `bytes` when it was started while they were read. Declared
  // after them, so that its thread stops before they are freed.
  std::unique_ptr<core::FollowingSha256> digest;
};

// A file found in its source and checked as far as it can be without reading
// its data, ready to be delivered block by block.
struct LocatedFile {
  std::optional<std::uint64_t> source_record;  // the MFT record number in mode "ntfs"
  std::uint64_t size = 0;                      // the bytes deliver() gives
  // Delivers exactly the file's bytes to `sink` and answers the ranges that
  // hold zeros because the file system no longer reaches them; fails with
  // the reader's error text. The source the file was located in must still
  // be open.
  std::function<std::expected<std::vector<safe_writer::MissingRange>, std::string>(core::DataSink& sink)> deliver;
};

// Finds an NTFS file by its record number without reading the records before
// it: the record is read where the MFT's own runs place it. Fails with the
// texts extract_ntfs gives for the same id.
[[nodiscard]] std::expected<LocatedFile, std::string> locate_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                                  std::string_view selected_id);
// The same with the boot sector and MFT layout a scan of the unchanged source
// kept: only the selected record (and what it names) is read.
[[nodiscard]] std::expected<LocatedFile, std::string> locate_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                                  std::string_view selected_id,
                                                                  const NtfsVolumeModel& kept);
// Finds an exFAT entry by its position: its entry set is read there, and the
// volume is walked only when no whole set lies there. Fails with the texts
// extract_exfat gives for the same id.
[[nodiscard]] std::expected<LocatedFile, std::string> locate_exfat(const core::BlockSource& source,
                                                                   std::uint64_t offset, std::string_view selected_id);
// The same with the entries a scan of the unchanged source kept: an entry the
// scan listed is delivered without reading its set again.
[[nodiscard]] std::expected<LocatedFile, std::string> locate_exfat(const core::BlockSource& source,
                                                                   std::uint64_t offset, std::string_view selected_id,
                                                                   const ExfatVolumeModel& kept);
// An exFAT entry already found (by a walk of the volume), ready to deliver.
[[nodiscard]] LocatedFile located_exfat_entry(const core::BlockSource& source, const fs_exfat::ExFatBootSector& boot,
                                              std::uint64_t offset, fs_exfat::ExFatEntry entry);

// Finds a carved file by its start offset in a carve of the whole source
// (the command keeps no carve between calls). Fails with the carve's read
// error, the id's parse error or the not-found text.
[[nodiscard]] std::expected<LocatedFile, std::string> locate_carved(const core::BlockSource& source,
                                                                    std::string_view selected_id,
                                                                    const ProgressFn& progress);
// A carved file known by its offset and size, as a session's carve lists it:
// nothing is carved again.
[[nodiscard]] LocatedFile located_carved_file(const core::BlockSource& source, const file_carver::CarvedFile& file);

// The scans as models (session.hpp); the scan_* functions below answer the
// scan command's texts built from them.
[[nodiscard]] std::expected<ScanModel, std::string> model_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                               std::uint64_t count, const ProgressFn& progress = {});
[[nodiscard]] std::expected<ScanModel, std::string> model_exfat(const core::BlockSource& source, std::uint64_t offset);
[[nodiscard]] std::expected<ScanModel, std::string> model_apfs(const core::BlockSource& source, std::uint64_t offset);

// `progress`, when set, follows the reading of the MFT records in bytes. With
// `defer_listing` the result carries the tree (ScanResult::listing) instead of
// the listing's text.
[[nodiscard]] std::expected<ScanResult, std::string> scan_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                               std::uint64_t count, const ProgressFn& progress = {},
                                                               bool defer_listing = false);
[[nodiscard]] std::expected<RecoveredData, std::string> extract_ntfs(const core::BlockSource& source,
                                                                     std::uint64_t offset, std::string_view selected_id,
                                                                     const ProgressFn& progress = {});

[[nodiscard]] std::expected<ScanResult, std::string> scan_exfat(const core::BlockSource& source, std::uint64_t offset);
[[nodiscard]] std::expected<RecoveredData, std::string> extract_exfat(const core::BlockSource& source,
                                                                      std::uint64_t offset,
                                                                      std::string_view selected_id);

// Appends the damage lines to a report: "damaged_places: N", then one
// "damaged_place: WHAT at byte POSITION: ERROR" line per place. Nothing is
// added when `damage` is empty. A report that ends with a line feed gets lines
// that end with one; any other gets lines that start with one.
void append_damage_lines(std::string& report, const std::vector<core::DamageEntry>& damage);

// Appends `lines` to a report the same way: after each a line feed when the
// report ends with one, else one before each.
void append_report_lines(std::string& report, const std::vector<std::string>& lines);

// Gives each damaged place that lies on unreadable sectors that cause, and adds
// one place for each unreadable range of the source from `begin` on that no
// place covers, named by `name` from its position. A place spans `place_size`
// bytes from its position (an MFT record, a cluster, a block).
void note_unreadable_places(std::vector<core::DamageEntry>& damage, const core::BlockSource& source,
                            std::uint64_t begin, std::uint64_t place_size,
                            const std::function<std::string(std::uint64_t position)>& name);

[[nodiscard]] std::expected<ScanResult, std::string> scan_apfs(const core::BlockSource& source, std::uint64_t offset);

}  // namespace data_recovery::app
