/*
 * Holds the one table of recovery modes and looks rows up by name. The small adapters above the
 * table give three differing locate functions one signature, so that a row can store a plain
 * function pointer.
 */
#include "data_recovery/app/mode_table.hpp"

#include <algorithm>
#include <array>

namespace data_recovery::app {

namespace {

std::expected<LocatedFile, std::string> locate_ntfs_row(const core::BlockSource& source, std::uint64_t offset,
                                                        std::string_view id, const ProgressFn& /*progress*/) {
  return locate_ntfs(source, offset, id);
}

std::expected<LocatedFile, std::string> locate_exfat_row(const core::BlockSource& source, std::uint64_t offset,
                                                         std::string_view id, const ProgressFn& /*progress*/) {
  return locate_exfat(source, offset, id);
}

// The offset goes unused because a carved file's id is already its byte position in the source.
std::expected<LocatedFile, std::string> locate_carved_row(const core::BlockSource& source, std::uint64_t /*offset*/,
                                                          std::string_view id, const ProgressFn& progress) {
  return locate_carved(source, id, progress);
}

// Rows are filled by position, so their values must follow ModeRow's field order. "apfs" has a
// null locate function and a refusal text instead; check the pointer before calling it.
constexpr std::array<ModeRow, 4> kModes{{
    {"ntfs", "NTFS", "MFT record number", &locate_ntfs_row, "✓ 成功復原 NTFS 檔案！",
     "⚠ 僅部分復原 NTFS 檔案：部分資料無法取得", "", true},
    {"exfat", "exFAT", "byte position of the entry set", &locate_exfat_row, "✓ 成功復原 exFAT 檔案！",
     "⚠ 僅部分復原 exFAT 檔案：部分資料無法取得", "", true},
    {"apfs", "APFS", "object id", nullptr, "", "", "目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。",
     true},
    {"carver", "Carver", "byte offset of the carved file", &locate_carved_row, "✓ 成功彫刻並復原檔案！",
     "⚠ 僅部分復原彫刻檔案：部分資料無法取得", "", false},
}};

}  // namespace

std::span<const ModeRow> recovery_modes() { return kModes; }

// The match is exact: "ntfs" is found, "NTFS" is not. The pointer leads into the static table and
// stays valid.
const ModeRow* find_mode(std::string_view name) {
  const auto row = std::find_if(kModes.begin(), kModes.end(), [name](const ModeRow& r) { return r.name == name; });
  return row == kModes.end() ? nullptr : &*row;
}

}  // namespace data_recovery::app
