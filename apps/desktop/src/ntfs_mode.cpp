// Mode "ntfs" of the two commands: list the first MFT records of a volume with
// the NTFS scan report, and recover one file by its MFT record number.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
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
  const auto records = fs_ntfs::read_mft_records(source, *boot, offset, count, progress);
  if (!records) return std::unexpected(records.error().display());
  const std::span<const fs_ntfs::MftRecord> list(*records);
  const vfs::VfsTree tree = vfs::tree_from_ntfs_records(list);
  // The report counts over a tree of the same records; the listing's tree is
  // that tree, so it is built once.
  const auto report = scan_report::NtfsScanReport::from_records_and_tree(*boot, list, tree);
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
  const auto records = fs_ntfs::read_mft_records(source, *boot, offset, count, progress);
  if (!records) return std::unexpected(records.error().display());
  if (*id >= records->size()) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchRecord), *id));
  auto bytes = fs_ntfs::extract_file_data(source, *boot, offset, (*records)[static_cast<std::size_t>(*id)]);
  if (!bytes) return std::unexpected(bytes.error().display());
  return RecoveredData{std::move(*bytes), *id};
}

}  // namespace data_recovery::app
