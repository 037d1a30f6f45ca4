#pragma once
// Reading an entry's data from its first cluster, data length and NoFatChain
// flag (Microsoft's exFAT file system reference, section 7.6 "Stream
// Extension Directory Entry"): a contiguous run of clusters or a FAT chain.

#include <cstdint>
#include <expected>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// Returns at most `data_length` bytes of the entry's data; empty for a length
// of 0 or a first cluster below 2. A chain that ends early gives shorter data
// without error; a contiguous run that leaves the heap fails with
// InvalidCluster. A length larger than the source holds from the cluster heap
// on fails with DataLengthTooLarge before anything is allocated; a failed read
// fails with Read. Undelivered bytes of a short read are zeros.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExFatError> read_entry_data(const core::BlockSource& source,
                                                                                   const ExFatBootSector& boot,
                                                                                   std::uint64_t volume_offset,
                                                                                   std::uint32_t first_cluster,
                                                                                   std::uint64_t data_length,
                                                                                   bool no_fat_chain);

}  // namespace data_recovery::fs_exfat
