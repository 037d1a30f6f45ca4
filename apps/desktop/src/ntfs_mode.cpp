// Mode "ntfs" of the two commands: list the first MFT records of a volume with
// the NTFS scan report, and recover one file by its MFT record number.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>
#include <span>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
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
constexpr std::string_view kStreamId = "ID {} 是 MFT 紀錄 {} 的第 {} 個具名資料流，不是 MFT 紀錄；目前只能復原紀錄的未命名資料流";
}  // namespace text
}  // namespace

std::expected<ScanResult, std::string> scan_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                 std::uint64_t count, const ProgressFn& progress) {
  const auto boot = fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  // Each record is mapped to its entries and counted for the report as soon as
  // it is parsed, and then dropped: the scan keeps entries, not records. The
  // reader fails as a whole, so no tree or report is made from part of the MFT.
  // A record's id is its position in the MFT, whatever number its header carries.
  vfs::NtfsEntryMapper mapper;
  scan_report::NtfsRecordTally tally;
  const auto read = fs_ntfs::for_each_mft_record(
      source, *boot, offset, count,
      [&](std::size_t index, fs_ntfs::MftRecord& record) {
        mapper.add(index, record);
        tally.add(index, record);
      },
      progress);
  if (!read) return std::unexpected(read.error().display());
  const vfs::VfsTree tree = vfs::VfsTree::build(mapper.finish());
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
  // A listing's named-stream id is record + k × 2^48; when that record could
  // be one of the volume's, the id is one copied from a listing.
  const std::uint64_t id_record = *id % vfs::kNtfsStreamIdStep;
  const auto record_size = boot->file_record_size();
  if (*id >= vfs::kNtfsStreamIdStep && record_size && *record_size != 0 &&
      id_record < source.size() / *record_size) {
    return std::unexpected(
        fmt::format(fmt::runtime(text::kStreamId), *id, id_record, *id / vfs::kNtfsStreamIdStep));
  }
  // Records 0 to id; the largest id has no successor, so none are asked for.
  const std::uint64_t count = *id == std::numeric_limits<std::uint64_t>::max() ? 0 : *id + 1;
  // Every record up to the selected one must read and parse; the selected one
  // is kept, and so are extension records that name it as their base, which
  // its attribute list may point to.
  std::optional<fs_ntfs::MftRecord> selected;
  std::map<std::uint64_t, fs_ntfs::MftRecord> extensions;
  const auto read = fs_ntfs::for_each_mft_record(
      source, *boot, offset, count,
      [&](std::size_t index, fs_ntfs::MftRecord& record) {
        if (index == *id) {
          selected = std::move(record);
        } else if (record.is_extension() && (record.base_record_reference & (vfs::kNtfsStreamIdStep - 1)) == *id) {
          extensions.emplace(index, std::move(record));
        }
      },
      progress);
  if (!read) return std::unexpected(read.error().display());
  if (!selected) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchRecord), *id));
  // Extension records past the selected one are read directly by position.
  const auto lookup = [&](std::uint64_t number) -> std::expected<fs_ntfs::MftRecord, fs_ntfs::NtfsError> {
    if (const auto it = extensions.find(number); it != extensions.end()) return it->second;
    return fs_ntfs::read_mft_record(source, *boot, offset, number);
  };
  const auto stream = fs_ntfs::gather_unnamed_data(source, *boot, offset, *selected, *id, lookup);
  if (!stream) return std::unexpected(stream.error().display());
  // The digest for the manifest follows the reading, block by block, on a
  // thread of its own.
  RecoveredData data;
  data.source_record = *id;
  data.digest = std::make_unique<core::FollowingSha256>();
  std::vector<fs_ntfs::MissingBytes> missing;
  const auto read_data = fs_ntfs::extract_stream_into(
      source, *boot, offset, *stream, data.bytes, missing,
      [digest = data.digest.get()](std::span<const std::uint8_t> output, std::size_t ready) {
        digest->follow(output, ready);
      });
  if (!read_data) return std::unexpected(read_data.error().display());
  // Zeros stand where the file's clusters could not be found; the file is partial.
  for (const auto& range : missing) data.missing.push_back({range.offset, range.length});
  return data;
}

}  // namespace data_recovery::app
