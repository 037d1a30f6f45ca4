#include "data_recovery/scan_report/ntfs_scan_report.hpp"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace data_recovery::scan_report {

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_records(
    const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records) {
  const vfs::VfsTree tree = vfs::tree_from_ntfs_records(records);
  return from_records_and_tree(boot, records, tree);
}

void NtfsRecordTally::add(std::uint64_t number, const fs_ntfs::MftRecord& record) {
  ++records;
  if (fs_ntfs::record_number_disagrees(record, number)) ++record_number_mismatches;
  bool extractable = false;
  for (const fs_ntfs::NtfsAttribute& attribute : record.attributes) {
    const auto* runs = std::get_if<fs_ntfs::attribute_values::DataRuns>(&attribute.value);
    if (runs == nullptr) continue;
    data_run_count += runs->runs.size();
    if (attribute.attribute_type == fs_ntfs::AttributeType::Data && attribute.non_resident) extractable = true;
  }
  // An extension record's runs belong to its base record's file; it is no file itself.
  if (extractable && !record.is_extension()) ++extractable_files;
}

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_records_and_tree(
    const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records, const vfs::VfsTree& tree) {
  NtfsRecordTally tally;
  for (std::size_t i = 0; i < records.size(); ++i) tally.add(i, records[i]);
  return from_tally_and_tree(boot, tally, tree);
}

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_tally_and_tree(
    const fs_ntfs::NtfsBootSector& boot, const NtfsRecordTally& tally, const vfs::VfsTree& tree) {
  NtfsScanReport report;
  for (const auto& [id, entry] : tree.entries()) {
    ++report.vfs_entries;
    if (entry.kind == vfs::VfsEntryKind::File) ++report.files;
    if (entry.kind == vfs::VfsEntryKind::Directory) ++report.directories;
    if (entry.status == vfs::VfsEntryStatus::Allocated) ++report.allocated;
    if (entry.status == vfs::VfsEntryStatus::Deleted) ++report.deleted;
  }
  report.orphaned = tree.orphans().size();
  report.extractable_files = tally.extractable_files;
  report.data_run_count = tally.data_run_count;
  report.record_number_mismatches = tally.record_number_mismatches;

  report.bytes_per_sector = boot.bytes_per_sector;
  report.sectors_per_cluster = boot.sectors_per_cluster;
  report.cluster_size = std::uint64_t{boot.bytes_per_sector} * boot.sectors_per_cluster;
  report.total_sectors = boot.total_sectors;
  report.mft_lcn = boot.mft_lcn;

  const auto total = boot.total_size_bytes();
  if (!total) return std::unexpected(total.error());
  report.total_size_bytes = *total;
  const auto mft = boot.mft_offset();
  if (!mft) return std::unexpected(mft.error());
  report.mft_offset = *mft;
  const auto record_size = boot.file_record_size();
  if (!record_size) return std::unexpected(record_size.error());
  report.file_record_size = *record_size;

  report.records_scanned = tally.records;
  return report;
}

std::string NtfsScanReport::to_text() const {
  std::string text = "NTFS Scan Report\n";
  auto line = [&text](const char* key, std::uint64_t value) {
    fmt::format_to(std::back_inserter(text), "{}: {}\n", key, value);
  };
  line("bytes_per_sector", bytes_per_sector);
  line("sectors_per_cluster", sectors_per_cluster);
  line("cluster_size", cluster_size);
  line("total_sectors", total_sectors);
  line("total_size_bytes", total_size_bytes);
  line("mft_lcn", mft_lcn);
  line("mft_offset", mft_offset);
  line("file_record_size", file_record_size);
  line("records_scanned", records_scanned);
  line("vfs_entries", vfs_entries);
  line("files", files);
  line("directories", directories);
  line("allocated", allocated);
  line("deleted", deleted);
  line("orphaned", orphaned);
  line("extractable_files", extractable_files);
  line("data_run_count", data_run_count);
  if (record_number_mismatches != 0) line("record_number_mismatches", record_number_mismatches);
  return text;
}

}  // namespace data_recovery::scan_report
