#pragma once
// Following cluster chains through the first File Allocation Table (Microsoft
// exFAT file system reference, section 4 "File Allocation Table Region").

#include <cstdint>
#include <expected>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// A chain never holds more clusters than this (nor more than the volume's
// cluster count): it ends walks over chains that loop back on themselves and
// bounds the chain's memory to 400 KB.
inline constexpr std::uint32_t kMaxChainClusters = 100'000;

// FAT entries from 2 up to this value name a next cluster; everything else
// (free, bad-cluster and media marks, end of chain) ends the chain.
inline constexpr std::uint32_t kLastChainValue = 0xFFFFFFEF;

// Returns the chain from `first_cluster`, empty when it is below 2 or above
// 0xFFFFFFEF. The next values are not checked against the cluster count; the
// consumers check each cluster. Fails with Read (a failed FAT read),
// UnexpectedEof (a short one) or OffsetOverflow; the clusters gathered so far
// are discarded.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExFatError> read_fat_chain(const core::BlockSource& source,
                                                                                   const ExFatBootSector& boot,
                                                                                   std::uint64_t volume_offset,
                                                                                   std::uint32_t first_cluster);

}  // namespace data_recovery::fs_exfat
