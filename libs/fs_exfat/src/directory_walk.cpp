#include "data_recovery/fs_exfat/directory_walk.hpp"

#include <algorithm>
#include <deque>

#include "cluster_reader.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"

namespace data_recovery::fs_exfat {

namespace {

constexpr std::uint8_t kEndOfDirectory = 0x00;

bool holds_end_of_directory(std::span<const std::uint8_t> cluster) {
  for (std::size_t at = 0; at < cluster.size(); at += kDirectorySlotSize) {
    if (cluster[at] == kEndOfDirectory) return true;
  }
  return false;
}

// Gathers a directory without a data length cluster by cluster.
std::expected<detail::ClusterData, ExFatError> gather_unsized(const core::BlockSource& source,
                                                              const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                              std::uint32_t first_cluster, bool no_fat_chain) {
  std::vector<std::uint32_t> clusters;
  if (no_fat_chain) {
    // Consecutive numbers in 32-bit arithmetic; a wrapped number is below 2
    // and stops the gathering.
    clusters.reserve(kUnsizedContiguousDirectoryClusters);
    for (std::uint32_t i = 0; i < kUnsizedContiguousDirectoryClusters; ++i) clusters.push_back(first_cluster + i);
  } else {
    auto chain = read_fat_chain(source, boot, volume_offset, first_cluster);
    if (!chain) return std::unexpected(chain.error());
    clusters = std::move(*chain);
  }
  const auto available = detail::heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::unexpected(available.error());

  const std::uint64_t cluster_size = boot.cluster_size();
  detail::ClusterData data;
  for (const std::uint32_t c : clusters) {
    if (!boot.is_valid_cluster(c)) break;
    // A looping chain repeats clusters; the directory never holds more bytes
    // than the source has from the heap on.
    if (cluster_size > *available - data.bytes.size()) break;
    const auto at = boot.cluster_offset(volume_offset, c);
    if (!at) return std::unexpected(at.error());
    const std::size_t start = data.bytes.size();
    const auto read = detail::append_read(source, *at, static_cast<std::size_t>(cluster_size), data.bytes);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) {
      data.bytes.resize(start);
      break;
    }
    data.piece_offsets.push_back(*at);
    if (holds_end_of_directory(std::span<const std::uint8_t>(data.bytes).subspan(start))) break;
  }
  return data;
}

}  // namespace

std::expected<std::vector<ExFatEntry>, ExFatError> list_directory(const core::BlockSource& source,
                                                                  const ExFatBootSector& boot,
                                                                  std::uint64_t volume_offset,
                                                                  std::uint32_t first_cluster,
                                                                  std::uint64_t data_length, bool no_fat_chain) {
  auto data = data_length != 0
                  ? detail::read_entry_clusters(source, boot, volume_offset, first_cluster, data_length, no_fat_chain)
                  : gather_unsized(source, boot, volume_offset, first_cluster, no_fat_chain);
  if (!data) return std::unexpected(data.error());
  auto entries = parse_directory_entries(data->bytes, 0);
  // Every piece but the last is a whole cluster, so a slot's piece is its
  // position divided by the cluster size; the entry's id is where that slot
  // really lies, even when the directory's clusters are not contiguous.
  const std::uint64_t cluster_size = boot.cluster_size();
  for (auto& entry : entries) {
    const std::uint64_t p = entry.entry_offset;
    entry.entry_offset = data->piece_offsets[p / cluster_size] + p % cluster_size;
  }
  return entries;
}

std::expected<std::vector<ExFatEntry>, ExFatError> scan_exfat_vfs(const core::BlockSource& source,
                                                                  const ExFatBootSector& boot,
                                                                  std::uint64_t volume_offset) {
  // The root is always followed through the FAT and has no data length.
  auto root = list_directory(source, boot, volume_offset, boot.root_directory_cluster, 0, false);
  if (!root) return std::unexpected(root.error());

  struct PendingDirectory {
    std::uint32_t first_cluster;
    std::uint64_t data_length;
    bool no_fat_chain;
    std::uint64_t entry_offset;
  };
  std::deque<PendingDirectory> queue;
  std::vector<ExFatEntry> result;
  const auto take = [&](std::vector<ExFatEntry>& entries, std::optional<std::uint64_t> parent) {
    for (auto& entry : entries) {
      entry.parent = parent;
      if (entry.is_directory && !entry.is_deleted && entry.first_cluster >= 2) {
        queue.push_back({entry.first_cluster, entry.data_length, entry.no_fat_chain, entry.entry_offset});
      }
      result.push_back(std::move(entry));
    }
  };
  // Root entries stay without a parent: they are the tree's top level.
  take(*root, std::nullopt);

  std::size_t taken = 0;
  while (!queue.empty() && taken < kMaxDirectoriesVisited) {
    const PendingDirectory dir = queue.front();
    queue.pop_front();
    ++taken;
    auto listed = list_directory(source, boot, volume_offset, dir.first_cluster, dir.data_length, dir.no_fat_chain);
    // A directory that cannot be read is skipped; its contents stay missing.
    if (!listed) continue;
    take(*listed, dir.entry_offset);
  }
  return result;
}

}  // namespace data_recovery::fs_exfat
