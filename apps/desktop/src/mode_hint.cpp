/*
 * Explains a failed scan or recovery by looking at what really lies at the chosen offset.
 * wrong_mode_hint first probes for a file system there; if none is recognised and the offset is 0,
 * it looks for a partition table instead. An empty string means there is nothing to add, and
 * explain_wrong_mode then returns the error as it came.
 */
#include "data_recovery/app/mode_hint.hpp"

#include <fmt/format.h>

#include <optional>

#include "data_recovery/partitions/filesystem_probe.hpp"
#include "data_recovery/partitions/partition_table.hpp"

namespace data_recovery::app {

namespace {

namespace pt = partitions;

namespace text {
constexpr std::string_view kUseMode = "這是 {} {}：請改用 {} 模式";
constexpr std::string_view kNoMode = "這是 {} 磁碟區：本工具沒有此檔案系統的模式，可改用 File Carver 模式找回檔案";
constexpr std::string_view kPartitionTable = "此磁碟含有分割表：請先選擇分割區";
constexpr std::string_view kMatchingPartitions = "（符合此模式的分割區：{}）";
constexpr std::string_view kMatchingPartition = "第 {} 個，起始偏移 {}";
}  // namespace text

// The mode that reads a file system, by the mode's own name; nothing for the
// file systems no mode reads.
std::optional<std::string_view> mode_for(pt::FileSystem fs) {
  switch (fs) {
    case pt::FileSystem::Ntfs:
      return "ntfs";
    case pt::FileSystem::ExFat:
      return "exfat";
    case pt::FileSystem::Apfs:
      return "apfs";
    default:
      return std::nullopt;
  }
}

// The file system's name as people know it.
std::string_view display_name(pt::FileSystem fs) {
  switch (fs) {
    case pt::FileSystem::Ntfs:
      return "NTFS";
    case pt::FileSystem::ExFat:
      return "exFAT";
    case pt::FileSystem::Apfs:
      return "APFS";
    case pt::FileSystem::Fat12:
      return "FAT12";
    case pt::FileSystem::Fat16:
      return "FAT16";
    case pt::FileSystem::Fat32:
      return "FAT32";
    case pt::FileSystem::Ext2:
      return "ext2";
    case pt::FileSystem::Ext3:
      return "ext3";
    case pt::FileSystem::Ext4:
      return "ext4";
    case pt::FileSystem::HfsPlus:
      return "HFS+";
    case pt::FileSystem::Unknown:
      break;
  }
  // Reached for Unknown. The switch has no default, so a compiler can warn when a new file system
  // is left out.
  return "unknown";
}

// Empty when the mode already fits the file system, for then the error has another cause. FAT32,
// which no mode reads, gets the advice to use the carver.
std::string file_system_hint(pt::FileSystem fs, std::string_view mode) {
  const auto wanted = mode_for(fs);
  if (!wanted) return fmt::format(fmt::runtime(text::kNoMode), display_name(fs));
  if (*wanted == mode) return {};
  // An APFS volume lives in a container; the mode opens the container.
  const std::string_view what = fs == pt::FileSystem::Apfs ? "容器" : "磁碟區";
  return fmt::format(fmt::runtime(text::kUseMode), display_name(fs), what, display_name(fs));
}

std::string partition_table_hint(const core::BlockSource& source, std::string_view mode) {
  const std::uint32_t sector_hint = source.logical_sector_size() == 4096 ? 4096 : 0;
  const auto table = pt::read_partition_table(source, sector_hint);
  // A table that cannot be read counts as no table: a hint must not bring an error of its own.
  if (!table || table->scheme == pt::Scheme::None || table->partitions.empty()) return {};
  std::string matching;
  for (std::size_t i = 0; i < table->partitions.size(); ++i) {
    const auto& p = table->partitions[i];
    // An empty optional equals no mode name, so partitions without a mode are passed over. In mode
    // "carver" none match, and only the general sentence remains.
    if (mode_for(p.filesystem) != mode) continue;
    if (!matching.empty()) matching += "；";
    // Partitions are numbered from 1 in table order: index 1 is shown as 2, with its start in
    // bytes.
    matching += fmt::format(fmt::runtime(text::kMatchingPartition), i + 1, table->byte_offset(p));
  }
  std::string hint(text::kPartitionTable);
  if (!matching.empty()) hint += fmt::format(fmt::runtime(text::kMatchingPartitions), matching);
  return hint;
}

}  // namespace

std::string wrong_mode_hint(const core::BlockSource& source, std::string_view mode, std::uint64_t offset) {
  // Keeps the subtraction below from wrapping around when the offset lies past the source's end.
  if (offset < source.size()) {
    const auto probe = pt::probe_filesystem(source, offset, source.size() - offset);
    // A recognised file system ends the search even if its hint is empty, so the partition table
    // is not consulted for it.
    if (probe && probe->filesystem != pt::FileSystem::Unknown) return file_system_hint(probe->filesystem, mode);
  }
  // A table sits at the start of a disk; an offset into it already chose a place.
  if (offset == 0) return partition_table_hint(source, mode);
  return {};
}

std::string explain_wrong_mode(const core::BlockSource& source, std::string_view mode, std::uint64_t offset,
                               std::string error) {
  const std::string hint = wrong_mode_hint(source, mode, offset);
  if (!hint.empty()) error += "\n" + hint;
  return error;
}

}  // namespace data_recovery::app
