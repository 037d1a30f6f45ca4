#include "data_recovery/fs_exfat/entry_data.hpp"

#include <algorithm>

#include "cluster_reader.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"

namespace data_recovery::fs_exfat {

namespace detail {

std::expected<std::uint64_t, ExFatError> heap_bytes_available(const core::BlockSource& source,
                                                             const ExFatBootSector& boot,
                                                             std::uint64_t volume_offset) {
  const auto heap = boot.cluster_heap_start(volume_offset);
  if (!heap) return std::unexpected(heap.error());
  return source.size() > *heap ? source.size() - *heap : 0;
}

std::expected<std::size_t, ExFatError> append_read(const core::BlockSource& source, std::uint64_t offset,
                                                   std::size_t length, std::vector<std::uint8_t>& out) {
  // The same range rules the source applies, checked before the buffer grows so
  // that a cluster past the end costs no allocation.
  if (const auto range = core::check_read_range(offset, length, source.size()); !range) {
    return std::unexpected(ExFatError{exfat_errors::Read{range.error()}});
  }
  const std::size_t start = out.size();
  out.resize(start + length, 0);
  const auto read = source.read_at(offset, std::span<std::uint8_t>(out).subspan(start, length));
  if (!read) {
    out.resize(start);
    return std::unexpected(ExFatError{exfat_errors::Read{read.error()}});
  }
  return read->bytes_read;
}

std::expected<ClusterData, ExFatError> read_entry_clusters(const core::BlockSource& source,
                                                          const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                          std::uint32_t first_cluster, std::uint64_t data_length,
                                                          bool no_fat_chain) {
  ClusterData data;
  if (data_length == 0 || first_cluster < 2) return data;
  const auto available = heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::unexpected(available.error());
  // The source cannot back more than this, so nothing larger is allocated.
  if (data_length > *available) {
    return std::unexpected(ExFatError{exfat_errors::DataLengthTooLarge{data_length, *available}});
  }
  const std::uint64_t cluster_size = boot.cluster_size();
  std::uint64_t remaining = data_length;
  // Reads min(cluster size, remaining) bytes of one cluster and appends them.
  const auto read_piece = [&](std::uint64_t cluster) -> std::expected<void, ExFatError> {
    const auto at = boot.cluster_offset(volume_offset, cluster);
    if (!at) return std::unexpected(at.error());
    // At most the cluster size (2^25), so it fits the machine word.
    const auto n = static_cast<std::size_t>(std::min(cluster_size, remaining));
    const auto read = append_read(source, *at, n, data.bytes);
    if (!read) return std::unexpected(read.error());
    data.piece_offsets.push_back(*at);
    remaining -= n;
    return {};
  };

  if (no_fat_chain) {
    // The data length fits in the source, and hence in memory's address range.
    data.bytes.reserve(static_cast<std::size_t>(data_length));
    // Computed in 64 bits: cluster_count + 2 passes the 32-bit range on a
    // corrupt volume.
    const std::uint64_t end = std::max<std::uint64_t>(first_cluster, std::uint64_t{boot.cluster_count} + 2);
    for (std::uint64_t c = first_cluster; c < end; ++c) {
      if (auto piece = read_piece(c); !piece) return std::unexpected(piece.error());
      if (remaining == 0) return data;
    }
    return std::unexpected(ExFatError{exfat_errors::InvalidCluster{end}});
  }

  const auto chain = read_fat_chain(source, boot, volume_offset, first_cluster);
  if (!chain) return std::unexpected(chain.error());
  data.bytes.reserve(static_cast<std::size_t>(std::min(data_length, chain->size() * cluster_size)));
  for (const std::uint32_t c : *chain) {
    if (remaining == 0) break;
    if (!boot.is_valid_cluster(c)) return std::unexpected(ExFatError{exfat_errors::InvalidCluster{c}});
    if (auto piece = read_piece(c); !piece) return std::unexpected(piece.error());
  }
  // A chain that ends before the data length gives shorter data.
  return data;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, ExFatError> read_entry_data(const core::BlockSource& source,
                                                                     const ExFatBootSector& boot,
                                                                     std::uint64_t volume_offset,
                                                                     std::uint32_t first_cluster,
                                                                     std::uint64_t data_length, bool no_fat_chain) {
  auto data = detail::read_entry_clusters(source, boot, volume_offset, first_cluster, data_length, no_fat_chain);
  if (!data) return std::unexpected(data.error());
  return std::move(data->bytes);
}

}  // namespace data_recovery::fs_exfat
