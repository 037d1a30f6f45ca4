#include "data_recovery/fs_exfat/fat_chain.hpp"

#include <algorithm>
#include <array>

#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::fs_exfat {

namespace {
bool names_next_cluster(std::uint32_t value) { return value >= 2 && value <= kLastChainValue; }
}  // namespace

std::expected<std::vector<std::uint32_t>, ExFatError> read_fat_chain(const core::BlockSource& source,
                                                                     const ExFatBootSector& boot,
                                                                     std::uint64_t volume_offset,
                                                                     std::uint32_t first_cluster) {
  std::vector<std::uint32_t> chain;
  if (!names_next_cluster(first_cluster)) return chain;
  const std::uint32_t limit = std::min(boot.cluster_count, kMaxChainClusters);
  std::uint32_t current = first_cluster;
  // No visited set: a chain that loops repeats clusters until the limit ends it.
  while (chain.size() < limit) {
    chain.push_back(current);
    const auto at = boot.fat_entry_offset(volume_offset, current);
    if (!at) return std::unexpected(at.error());
    std::array<std::uint8_t, 4> entry{};
    const auto read = source.read_at(*at, entry);
    if (!read) return std::unexpected(ExFatError{exfat_errors::Read{read.error()}});
    if (read->bytes_read < entry.size()) return std::unexpected(ExFatError{exfat_errors::UnexpectedEof{}});
    const std::uint32_t next = *core::ByteView(entry).u32(0);
    if (!names_next_cluster(next)) break;
    current = next;
  }
  return chain;
}

}  // namespace data_recovery::fs_exfat
