// Mode "ntfs" of the two commands: list the first MFT records of a volume with
// the NTFS scan report, and recover one file by its MFT record number.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <span>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/scan_report/ntfs_scan_report.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace data_recovery::app {

namespace {
namespace text {
constexpr std::string_view kBadMftId = "無效的 MFT ID: {}";
constexpr std::string_view kNoSuchRecord = "找不到索引為 {} 的 MFT 紀錄";
}  // namespace text
}  // namespace

std::expected<ScanResult, std::string> scan_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                 std::uint64_t count, const ProgressFn& progress) {
  const auto boot = fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  // Each record is mapped to its entries and counted for the report as soon as
  // it is parsed, and then dropped: the scan keeps entries, not records. The
  // reader fails as a whole, so no tree or report is made from part of the MFT.
  std::vector<vfs::VfsEntry> entries;
  scan_report::NtfsRecordTally tally;
  const auto read = fs_ntfs::for_each_mft_record(
      source, *boot, offset, count,
      [&](std::size_t, fs_ntfs::MftRecord& record) {
        vfs::append_ntfs_record_entries(record, entries);
        tally.add(record);
      },
      progress);
  if (!read) return std::unexpected(read.error().display());
  const vfs::VfsTree tree = vfs::VfsTree::build(std::move(entries));
  // The report counts over a tree of the same records; the listing's tree is
  // that tree, so it is built once.
  const auto report = scan_report::NtfsScanReport::from_tally_and_tree(*boot, tally, tree);
  if (!report) return std::unexpected(report.error().display());
  return ScanResult{report->to_text(), format_vfs_text(tree)};
}

std::expected<RecoveredData, std::string> extract_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                       std::string_view selected_id, const ProgressFn& progress) {
  // The boot sector comes first: on a source that is not NTFS its error wins
  // over a malformed id.
  const auto boot = fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format(fmt::runtime(text::kBadMftId), id.error()));
  // Records 0 to id; the largest id has no successor, so none are asked for.
  const std::uint64_t count = *id == std::numeric_limits<std::uint64_t>::max() ? 0 : *id + 1;
  // Every record up to the selected one must read and parse; only the selected
  // one is kept.
  std::optional<fs_ntfs::MftRecord> selected;
  const auto read = fs_ntfs::for_each_mft_record(
      source, *boot, offset, count,
      [&](std::size_t index, fs_ntfs::MftRecord& record) {
        if (index == *id) selected = std::move(record);
      },
      progress);
  if (!read) return std::unexpected(read.error().display());
  if (!selected) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchRecord), *id));
  // The digest for the manifest follows the reading, block by block, on a
  // thread of its own.
  RecoveredData data;
  data.source_record = *id;
  data.digest = std::make_unique<core::FollowingSha256>();
  const auto read_data = fs_ntfs::extract_file_data_into(
      source, *boot, offset, *selected, data.bytes,
      [digest = data.digest.get()](std::span<const std::uint8_t> output, std::size_t ready) {
        digest->follow(output, ready);
      });
  if (!read_data) return std::unexpected(read_data.error().display());
  return data;
}

}  // namespace data_recovery::app
