#pragma once
// The NTFS scan report: the volume's geometry from the boot sector and counts of
// what the scanned MFT records and their tree hold, printed as 18 key lines.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/error.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::scan_report {

// The counts a report takes from the records themselves rather than from their
// tree, gathered one record at a time so that a scan need not keep its records.
struct NtfsRecordTally {
  std::uint64_t records = 0;
  std::uint64_t extractable_files = 0;         // file records with a non-resident $DATA run list of their own
  std::uint64_t data_run_count = 0;            // runs of every run list, sparse ones included
  std::uint64_t record_number_mismatches = 0;  // records whose header names another position

  // Counts the record at MFT position `number`.
  void add(std::uint64_t number, const fs_ntfs::MftRecord& record);
  bool operator==(const NtfsRecordTally&) const = default;
};

struct NtfsScanReport {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint64_t cluster_size = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t mft_lcn = 0;
  std::uint64_t mft_offset = 0;  // relative to the volume start
  std::uint64_t file_record_size = 0;
  std::uint64_t records_scanned = 0;
  std::uint64_t vfs_entries = 0;
  std::uint64_t files = 0;  // entries of kind File, stream entries included
  std::uint64_t directories = 0;
  std::uint64_t allocated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t orphaned = 0;                  // the tree's orphans
  std::uint64_t extractable_files = 0;         // records with a non-resident $DATA run list
  std::uint64_t data_run_count = 0;            // runs of every run list, sparse ones included
  std::uint64_t record_number_mismatches = 0;  // damage: a header number other than the record's position

  // Builds the report from the boot sector and the records, over a tree made
  // from the records for the purpose. Fails with OffsetOverflow or
  // UnsupportedFileRecordSizeCode from the boot sector's derived values.
  [[nodiscard]] static std::expected<NtfsScanReport, fs_ntfs::NtfsError> from_records(
      const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records);

  // The same, counting over `tree`, which the caller has already built from
  // exactly these records with vfs::tree_from_ntfs_records.
  [[nodiscard]] static std::expected<NtfsScanReport, fs_ntfs::NtfsError> from_records_and_tree(
      const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records, const vfs::VfsTree& tree);

  // The same from a tally of exactly the records `tree` was built from.
  [[nodiscard]] static std::expected<NtfsScanReport, fs_ntfs::NtfsError> from_tally_and_tree(
      const fs_ntfs::NtfsBootSector& boot, const NtfsRecordTally& tally, const vfs::VfsTree& tree);

  // The 18-line report text, every line ended by a line feed; a 19th line
  // counts the records whose header number disagrees with their position,
  // when there are any. Never fails.
  [[nodiscard]] std::string to_text() const;
  // The lines of to_text after its first, as key and value, in order.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::uint64_t>> fields() const;

  bool operator==(const NtfsScanReport&) const = default;
};

}  // namespace data_recovery::scan_report
