#pragma once
// Cluster-by-cluster reading shared by the entry data reader and the directory
// listing, which also needs to know where each piece came from.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/error.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"

namespace data_recovery::fs_exfat::detail {

class AllocationBitmap;
class ClusterSet;

// read_fat_chain that also stops, with Claimed, at a next cluster in `claimed`
// (when given).
[[nodiscard]] std::expected<FatChain, ExFatError> follow_fat_chain(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t max_clusters, const ClusterSet* claimed);

// A chain as follow_fat_chain (without `claimed`) gives it, without its
// clusters: how many, the last of them, and why it stopped.
struct ChainShape {
  std::uint64_t length = 0;
  std::uint32_t last = 0;  // the last cluster of a chain that ends (EndOfChain, OutsideHeap)
  ChainEnd end = ChainEnd::Limit;
  std::uint32_t stop_value = 0;
  [[nodiscard]] std::string describe(std::uint32_t first_cluster) const;
};

// Measures the chain from `first_cluster` for at most `max_clusters` clusters
// in constant memory: the first cluster met twice is found by Brent's cycle
// search over the FAT rather than by keeping the clusters, at the cost of
// reading the FAT entries of a looping chain a few times (at most about four
// times `max_clusters` entries). Fails as read_fat_chain fails.
[[nodiscard]] std::expected<ChainShape, ExFatError> measure_fat_chain(const core::BlockSource& source,
                                                                      const ExFatBootSector& boot,
                                                                      std::uint64_t volume_offset,
                                                                      std::uint32_t first_cluster,
                                                                      std::uint64_t max_clusters);

// Measures the chain as measure_fat_chain does, then follows its clusters
// again and hands each stretch of consecutive clusters to `visit` (its first
// cluster and its count) as soon as it is known, holding no list; answers the
// measure. Fails with the FAT's read errors or what `visit` fails with.
using StretchVisitor = std::function<std::expected<void, ExFatError>(std::uint32_t first, std::uint64_t count)>;
[[nodiscard]] std::expected<ChainShape, ExFatError> stream_fat_chain(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t max_clusters, const StretchVisitor& visit);

// Stands in the cluster list of a deleted entry for a cluster whose data is
// lost: it is in use by another entry now. Cluster numbers start at 2.
inline constexpr std::uint32_t kLostCluster = 0;

// The clusters holding an entry's data, in order (kLostCluster where a deleted
// entry's cluster is another's now), and why they stop short of the clusters
// asked for or lose some (empty when neither).
struct Allocation {
  std::vector<std::uint32_t> clusters;
  std::string gap;
};

// The first `needed` clusters of an entry's data: the run from the first
// cluster, or its FAT chain as far as it goes. Fails with InvalidCluster when
// the first cluster lies outside the heap or a run leaves it, and with the
// errors of read_fat_chain. A chain stops at a cluster in `claimed` (when given).
[[nodiscard]] std::expected<Allocation, ExFatError> entry_clusters(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t needed, bool no_fat_chain, const ClusterSet* claimed = nullptr);

// The first `needed` clusters of a deleted entry's data. A cluster that the
// bitmap marks in use, or that is in `claimed` (when given), belongs to
// another entry now and is lost. A contiguous run keeps its places, lost
// clusters included. A FAT chain is followed where it is still intact: it
// covers exactly the clusters needed, ends with the end mark and none of its
// clusters is in use. Where the driver freed it, the data is taken from the
// free clusters from the first one on, in order, as sleuthkit does; when the
// first cluster is another's, nothing is. Fails as entry_clusters.
[[nodiscard]] std::expected<Allocation, ExFatError> deleted_entry_clusters(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t needed, bool no_fat_chain, const AllocationBitmap& bitmap,
    const ClusterSet* claimed = nullptr);

// The number of clusters a data length occupies.
[[nodiscard]] std::uint64_t clusters_for(const ExFatBootSector& boot, std::uint64_t data_length);

// The number of bytes the source holds from the cluster heap on; what any
// entry's data or a directory's bytes can at most amount to.
[[nodiscard]] std::expected<std::uint64_t, ExFatError> heap_bytes_available(const core::BlockSource& source,
                                                                            const ExFatBootSector& boot,
                                                                            std::uint64_t volume_offset);

// Fails with DataLengthTooLarge when the source cannot back `data_length`.
[[nodiscard]] std::expected<void, ExFatError> check_data_length(const core::BlockSource& source,
                                                                const ExFatBootSector& boot,
                                                                std::uint64_t volume_offset, std::uint64_t data_length);

// Appends `length` bytes of cluster `cluster` to `out`, zeros where the read
// came back short, and returns the count read and the cluster's position;
// fails with Read. The range is checked before the buffer grows.
struct PieceRead {
  std::size_t bytes_read = 0;
  std::uint64_t position = 0;
};
[[nodiscard]] std::expected<PieceRead, ExFatError> append_cluster(const core::BlockSource& source,
                                                                  const ExFatBootSector& boot,
                                                                  std::uint64_t volume_offset, std::uint32_t cluster,
                                                                  std::size_t length, std::vector<std::uint8_t>& out);

}  // namespace data_recovery::fs_exfat::detail
