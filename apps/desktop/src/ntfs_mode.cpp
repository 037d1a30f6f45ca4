#include "data_recovery/app/modes.hpp"

namespace data_recovery::app {

// The NTFS pipelines are not built yet; the dispatch answers so explicitly.
std::expected<ScanResult, std::string> scan_ntfs(const core::BlockSource&, std::uint64_t, std::uint64_t) {
  return std::unexpected(std::string("掃描模式 ntfs 尚未建置"));
}
std::expected<RecoveredData, std::string> extract_ntfs(const core::BlockSource&, std::uint64_t, std::string_view) {
  return std::unexpected(std::string("復原模式 ntfs 尚未建置"));
}

}  // namespace data_recovery::app
