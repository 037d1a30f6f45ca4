#include "data_recovery/scan_report/ntfs_scan_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace ntfs = data_recovery::fs_ntfs;
namespace core = data_recovery::core;
namespace scan_report = data_recovery::scan_report;
namespace vfs = data_recovery::vfs;
using data_recovery::scan_report::NtfsScanReport;

namespace {

ntfs::NtfsBootSector boot_320() {
  ntfs::NtfsBootSector boot;
  boot.bytes_per_sector = 512;
  boot.sectors_per_cluster = 8;
  boot.total_sectors = 320;
  boot.mft_lcn = 1;
  boot.clusters_per_file_record = -10;
  return boot;
}

ntfs::NtfsAttribute name_attr(std::string name, std::uint64_t parent) {
  ntfs::FileNameAttribute value;
  value.name = std::move(name);
  value.parent_record_number = parent;
  value.parent_reference = parent;
  value.file_namespace = {ntfs::FileNamespaceKind::Win32, 1};
  ntfs::NtfsAttribute a;
  a.type_code = 0x30;
  a.attribute_type = ntfs::AttributeType::FileName;
  a.form = ntfs::attribute_forms::Resident{};
  a.value = value;
  return a;
}

ntfs::NtfsAttribute data_attr(std::optional<std::string> name, std::size_t runs) {
  ntfs::NtfsAttribute a;
  a.type_code = 0x80;
  a.attribute_type = ntfs::AttributeType::Data;
  a.name = std::move(name);
  if (runs == 0) {
    a.form = ntfs::attribute_forms::Resident{};
    a.value = ntfs::attribute_values::Resident{{1, 2, 3}};
  } else {
    a.non_resident = true;
    a.form = ntfs::attribute_forms::NonResident{};
    ntfs::attribute_values::DataRuns value;
    for (std::size_t i = 0; i < runs; ++i)
      value.runs.push_back({i % 2 ? std::nullopt : std::optional<std::int64_t>(10), i, 1});
    a.value = value;
  }
  return a;
}

ntfs::MftRecord record(std::uint32_t number, bool in_use, bool directory, std::vector<ntfs::NtfsAttribute> attributes) {
  ntfs::MftRecord r;
  r.record_number = number;
  r.in_use = in_use;
  r.is_directory = directory;
  r.attributes = std::move(attributes);
  return r;
}

NtfsScanReport report_of(const std::vector<ntfs::MftRecord>& records, const ntfs::NtfsBootSector& boot = boot_320()) {
  const auto report = NtfsScanReport::from_records(boot, records);
  EXPECT_TRUE(report) << report.error().display();
  return report.value_or(NtfsScanReport{});
}

// The report of records at the MFT positions their header numbers name, the
// way the tests below write them.
NtfsScanReport report_at_numbers(const std::vector<ntfs::MftRecord>& records) {
  scan_report::NtfsRecordTally tally;
  vfs::NtfsEntryMapper mapper;
  for (const auto& r : records) {
    tally.add(r.record_number, r);
    mapper.add(r.record_number, r);
  }
  const auto report = NtfsScanReport::from_tally_and_tree(boot_320(), tally, vfs::VfsTree::build(mapper.finish()));
  EXPECT_TRUE(report) << report.error().display();
  return report.value_or(NtfsScanReport{});
}

TEST(NtfsScanReport, GeometryAndTheTextOfAnEmptyScan) {
  const NtfsScanReport report = report_of({});
  EXPECT_EQ(report.to_text(),
            "NTFS Scan Report\n"
            "bytes_per_sector: 512\n"
            "sectors_per_cluster: 8\n"
            "cluster_size: 4096\n"
            "total_sectors: 320\n"
            "total_size_bytes: 163840\n"
            "mft_lcn: 1\n"
            "mft_offset: 4096\n"
            "file_record_size: 1024\n"
            "records_scanned: 0\n"
            "vfs_entries: 0\n"
            "files: 0\n"
            "directories: 0\n"
            "allocated: 0\n"
            "deleted: 0\n"
            "orphaned: 0\n"
            "extractable_files: 0\n"
            "data_run_count: 0\n");
}

TEST(NtfsScanReport, CountsEntriesStreamsAndRuns) {
  const std::vector<ntfs::MftRecord> records = {
      record(5, true, true, {name_attr(".", 5)}),
      // Resident data only: a file, not extractable.
      record(30, true, false, {name_attr("small.txt", 5), data_attr(std::nullopt, 0)}),
      // Unnamed and named non-resident streams: two entries, extractable once, 3 + 2 runs.
      record(31, true, false, {name_attr("big.bin", 5), data_attr(std::nullopt, 3), data_attr("notes", 2)}),
      // Deleted, and its parent 40 was not scanned: deleted and orphaned.
      record(32, false, false, {name_attr("gone.txt", 40), data_attr(std::nullopt, 1)}),
      // No name: no entry, but its runs still count.
      record(33, true, false, {data_attr(std::nullopt, 4)}),
  };
  const NtfsScanReport report = report_at_numbers(records);
  EXPECT_EQ(report.records_scanned, 5u);
  EXPECT_EQ(report.vfs_entries, 5u);
  EXPECT_EQ(report.files, 4u);
  EXPECT_EQ(report.directories, 1u);
  EXPECT_EQ(report.allocated, 4u);
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(report.orphaned, 1u);
  EXPECT_EQ(report.extractable_files, 3u);
  EXPECT_EQ(report.data_run_count, 10u);
}

TEST(NtfsScanReport, DerivedGeometryFailuresFailTheReport) {
  ntfs::NtfsBootSector overflowing = boot_320();
  overflowing.total_sectors = UINT64_MAX / 2;
  ntfs::NtfsBootSector far_mft = boot_320();
  far_mft.mft_lcn = std::uint64_t{1} << 52;
  ntfs::NtfsBootSector bad_code = boot_320();
  bad_code.clusters_per_file_record = -128;
  // total size is computed first, then the MFT offset, then the record size.
  ntfs::NtfsBootSector all_bad = overflowing;
  all_bad.clusters_per_file_record = -128;
  for (const auto& [boot, text] : std::vector<std::pair<ntfs::NtfsBootSector, std::string>>{
           {overflowing, "computed NTFS offset overflows u64"},
           {far_mft, "computed NTFS offset overflows u64"},
           {bad_code, "unsupported NTFS file record size code: -128"},
           {all_bad, "computed NTFS offset overflows u64"}}) {
    const auto report = NtfsScanReport::from_records(boot, {});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), text);
  }
}

// Records 0..99 of the committed ntfs-3g volume. The expected counts come from
// peers over the same records: names, flags and streams from sleuthkit's istat,
// run lists from ntfs-3g's ntfsinfo -v (56 entries: 55 named records, of which 6
// directories, and the named stream of $BadClus; 17 records in use with a
// non-resident $DATA holding 37 runs, and the deleted docs/deleted-later.txt,
// which ntfsinfo will not open and whose clusters istat shows in one run).
TEST(NtfsScanReport, CountsOfTheFixtureVolume) {
  auto source = core::FileBlockSource::open(std::string(DR_SOURCE_DIR) + "/fixtures/images/ntfs_volume_extract.bin");
  ASSERT_TRUE(source);
  const auto boot = ntfs::read_boot_sector(*source, 0);
  ASSERT_TRUE(boot);
  const auto records = ntfs::read_mft_records(*source, *boot, 0, 100);
  ASSERT_TRUE(records) << records.error().display();
  const NtfsScanReport report = report_of(*records, *boot);
  EXPECT_EQ(report.bytes_per_sector, 512u);
  EXPECT_EQ(report.sectors_per_cluster, 8u);
  EXPECT_EQ(report.cluster_size, 4096u);
  EXPECT_EQ(report.total_size_bytes, 7340032u - 512u);  // mkntfs keeps the last sector for the backup boot sector
  EXPECT_EQ(report.file_record_size, 1024u);
  EXPECT_EQ(report.mft_offset, report.mft_lcn * 4096);
  EXPECT_EQ(report.records_scanned, 100u);
  EXPECT_EQ(report.vfs_entries, 56u);
  EXPECT_EQ(report.files, 50u);
  EXPECT_EQ(report.directories, 6u);
  EXPECT_EQ(report.deleted, 2u);  // docs/deleted-later.txt and docs/deleted-note.txt
  EXPECT_EQ(report.allocated, report.vfs_entries - 2);
  EXPECT_EQ(report.orphaned, 0u);
  EXPECT_EQ(report.extractable_files, 18u);
  EXPECT_EQ(report.data_run_count, 38u);
}

// Damage the counts must show rather than hide: a parent cycle (its entries
// are orphans and listed, so the counts equal the listing), an extension
// record (its runs count, it is no file), and header numbers that disagree
// with the record's position (a line of their own, only when there are any).
TEST(NtfsScanReport, DamageIsCountedAsListed) {
  struct Row {
    std::string label;
    std::vector<ntfs::MftRecord> records;
    std::uint64_t entries, orphaned, extractable, runs, mismatches;
  };
  auto extension = record(34, true, false, {data_attr(std::nullopt, 2)});
  extension.base_record_reference = (std::uint64_t{1} << 48) | 31;
  auto misnumbered = record(35, true, false, {name_attr("m.txt", 5)});
  misnumbered.update_sequence_offset = 48;
  misnumbered.record_number = 99;  // at position 35
  const std::vector<Row> rows{
      {"parent_cycle",
       {record(5, true, true, {name_attr(".", 5)}), record(40, true, true, {name_attr("a", 41)}),
        record(41, true, true, {name_attr("b", 40)}), record(42, true, false, {name_attr("c", 41)})},
       4,
       2,
       0,
       0,
       0},
      {"extension_record",
       {record(5, true, true, {name_attr(".", 5)}),
        record(31, true, false, {name_attr("big.bin", 5), data_attr(std::nullopt, 3)}), extension},
       2,
       0,
       1,
       5,
       0},
      {"header_number_disagrees", {record(5, true, true, {name_attr(".", 5)}), misnumbered}, 2, 0, 0, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    scan_report::NtfsRecordTally tally;
    vfs::NtfsEntryMapper mapper;
    for (const auto& r : row.records) {
      const std::uint64_t position = r.record_number == 99 ? 35 : r.record_number;
      tally.add(position, r);
      mapper.add(position, r);
    }
    const auto tree = vfs::VfsTree::build(mapper.finish());
    const auto report = NtfsScanReport::from_tally_and_tree(boot_320(), tally, tree);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->vfs_entries, row.entries);
    EXPECT_EQ(tree.flattened().size(), row.entries);
    EXPECT_EQ(report->orphaned, row.orphaned);
    EXPECT_EQ(report->extractable_files, row.extractable);
    EXPECT_EQ(report->data_run_count, row.runs);
    const std::string text = report->to_text();
    if (row.mismatches == 0) {
      EXPECT_EQ(text.find("record_number_mismatches"), std::string::npos);
      EXPECT_TRUE(text.ends_with(fmt::format("data_run_count: {}\n", row.runs)));
    } else {
      EXPECT_TRUE(
          text.ends_with(fmt::format("data_run_count: {}\nrecord_number_mismatches: {}\n", row.runs, row.mismatches)));
    }
  }
}

}  // namespace
