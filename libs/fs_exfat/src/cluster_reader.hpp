#pragma once
// Cluster-by-cluster reading shared by the entry data reader and the directory
// listing, which also needs to know where each piece came from.

#include <cstdint>
#include <expected>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat::detail {

// The entry's data, and for every cluster-sized piece of it (the last may be
// shorter) the absolute position it was read from.
struct ClusterData {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> piece_offsets;
};

// read_entry_data, also recording where each piece was read.
[[nodiscard]] std::expected<ClusterData, ExFatError> read_entry_clusters(const core::BlockSource& source,
                                                                        const ExFatBootSector& boot,
                                                                        std::uint64_t volume_offset,
                                                                        std::uint32_t first_cluster,
                                                                        std::uint64_t data_length, bool no_fat_chain);

// The number of bytes the source holds from the cluster heap on; what any
// entry's data or a directory's bytes can at most amount to.
[[nodiscard]] std::expected<std::uint64_t, ExFatError> heap_bytes_available(const core::BlockSource& source,
                                                                           const ExFatBootSector& boot,
                                                                           std::uint64_t volume_offset);

// Appends `length` bytes read at `offset` to `out`, zeros where the read came
// back short; fails with Read. The range is checked before the buffer grows.
[[nodiscard]] std::expected<std::size_t, ExFatError> append_read(const core::BlockSource& source,
                                                                std::uint64_t offset, std::size_t length,
                                                                std::vector<std::uint8_t>& out);

}  // namespace data_recovery::fs_exfat::detail
