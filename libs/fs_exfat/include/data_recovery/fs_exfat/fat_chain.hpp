#pragma once
// Following cluster chains through the first File Allocation Table (Microsoft
// exFAT file system reference, section 4 "File Allocation Table Region").

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// FAT entries from 2 up to this value name a next cluster; everything else
// (free, bad-cluster and media marks, end of chain) ends the chain.
inline constexpr std::uint32_t kLastChainValue = 0xFFFFFFEF;
inline constexpr std::uint32_t kEndOfChainMark = 0xFFFFFFFF;

// Why a chain stopped.
enum class ChainEnd : std::uint8_t {
  Limit,        // as many clusters as were asked for
  EndOfChain,   // a FAT value naming no next cluster: the end mark, free, bad or reserved
  OutsideHeap,  // a cluster number outside 2..cluster_count+1 (the first one included)
  Loop,         // a next cluster that is already in the chain
  Claimed,      // a next cluster the directory walk already read for another directory
};

struct FatChain {
  // Valid, distinct cluster numbers in chain order.
  std::vector<std::uint32_t> clusters;
  ChainEnd end = ChainEnd::Limit;
  // The value that ended the chain: the FAT value for EndOfChain, the cluster
  // number for OutsideHeap, Loop and Claimed; 0 for Limit.
  std::uint32_t stop_value = 0;

  // What stopped the chain, for a report ("the FAT chain from cluster 5 loops
  // back to cluster 5 after 1 cluster").
  [[nodiscard]] std::string describe(std::uint32_t first_cluster) const;
};

// Follows the chain from `first_cluster` for at most `max_clusters` clusters,
// stopping early at a FAT value that names no next cluster, at a cluster
// outside the heap and at the first cluster met twice. The FAT entry of the
// last cluster is not read when the limit is reached with it. Fails with Read
// (a failed FAT read, naming its position), UnexpectedEof (a short one) or
// OffsetOverflow; the clusters gathered so far are discarded.
[[nodiscard]] std::expected<FatChain, ExFatError> read_fat_chain(const core::BlockSource& source,
                                                                 const ExFatBootSector& boot,
                                                                 std::uint64_t volume_offset,
                                                                 std::uint32_t first_cluster,
                                                                 std::uint64_t max_clusters);

}  // namespace data_recovery::fs_exfat
