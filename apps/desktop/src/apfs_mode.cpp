#include "data_recovery/app/modes.hpp"

namespace data_recovery::app {

// The APFS pipeline is not built yet; the dispatch answers so explicitly.
std::expected<ScanResult, std::string> scan_apfs(const core::BlockSource&, std::uint64_t) {
  return std::unexpected(std::string("掃描模式 apfs 尚未建置"));
}

}  // namespace data_recovery::app
