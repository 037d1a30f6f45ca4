/*
 * Reduces a scanned MFT to plain numbers and renders them as key lines. Records pass one at a time
 * through a tally, which counts what only the raw attributes show, while entry kinds, statuses and
 * orphans are counted from the tree. The three builders form a chain, each supplying the input the
 * next one needs, so the last does all the assembling. Tally and tree must describe the same
 * records, which nothing here checks.
 */
#include "data_recovery/scan_report/ntfs_scan_report.hpp"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace data_recovery::scan_report {

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_records(
    const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records) {
  // The tree can be local because the report keeps only integers, no references into it.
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
    // Runs count whatever the attribute's type and even in extension records, whereas the flag
    // below needs non-resident $DATA. A record with two such streams of 3 and 2 runs adds 5 runs
    // but one extractable file.
    data_run_count += runs->runs.size();
    if (attribute.attribute_type == fs_ntfs::AttributeType::Data && attribute.non_resident) extractable = true;
  }
  // An extension record's runs belong to its base record's file; it is no file itself.
  if (extractable && !record.is_extension()) ++extractable_files;
}

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_records_and_tree(
    const fs_ntfs::NtfsBootSector& boot, std::span<const fs_ntfs::MftRecord> records, const vfs::VfsTree& tree) {
  NtfsRecordTally tally;
  // The index serves as the MFT position, so the span must start at record 0 without gaps, or
  // intact records may count as mismatches.
  for (std::size_t i = 0; i < records.size(); ++i) tally.add(i, records[i]);
  return from_tally_and_tree(boot, tally, tree);
}

std::expected<NtfsScanReport, fs_ntfs::NtfsError> NtfsScanReport::from_tally_and_tree(
    const fs_ntfs::NtfsBootSector& boot, const NtfsRecordTally& tally, const vfs::VfsTree& tree) {
  NtfsScanReport report;
  // Entries do not map one to one to records: a named stream adds an entry, and a record without a
  // name yields none.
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

  // The first failing value decides the error, so the order of these three checks is visible to
  // callers. A failure discards the counts gathered above.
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

std::vector<std::pair<std::string_view, std::uint64_t>> NtfsScanReport::fields() const {
  // The keys view string literals, so they outlive the report. Their order is the order of the
  // printed lines.
  std::vector<std::pair<std::string_view, std::uint64_t>> lines{
      {"bytes_per_sector", bytes_per_sector},
      {"sectors_per_cluster", sectors_per_cluster},
      {"cluster_size", cluster_size},
      {"total_sectors", total_sectors},
      {"total_size_bytes", total_size_bytes},
      {"mft_lcn", mft_lcn},
      {"mft_offset", mft_offset},
      {"file_record_size", file_record_size},
      {"records_scanned", records_scanned},
      {"vfs_entries", vfs_entries},
      {"files", files},
      {"directories", directories},
      {"allocated", allocated},
      {"deleted", deleted},
      {"orphaned", orphaned},
      {"extractable_files", extractable_files},
      {"data_run_count", data_run_count},
  };
  if (record_number_mismatches != 0) lines.emplace_back("record_number_mismatches", record_number_mismatches);
  return lines;
}

std::string NtfsScanReport::to_text() const {
  std::string text = "NTFS Scan Report\n";
  for (const auto& [key, value] : fields()) fmt::format_to(std::back_inserter(text), "{}: {}\n", key, value);
  return text;
}

}  // namespace data_recovery::scan_report
