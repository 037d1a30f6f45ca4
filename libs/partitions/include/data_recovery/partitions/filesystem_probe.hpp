#pragma once
// Names the file system that begins at a byte offset of a source.

#include <cstdint>
#include <expected>
#include <optional>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/boot_sectors.hpp"
#include "data_recovery/partitions/error.hpp"

namespace data_recovery::partitions {

struct ProbeResult {
  FileSystem filesystem = FileSystem::Unknown;
  std::optional<std::uint64_t> length;  // bytes the volume says it spans, when it says so
};

// Reads the head of [offset, offset + limit) and recognises NTFS, exFAT, FAT,
// APFS (only with a valid Fletcher-64), ext2/3/4 or HFS+; answers Unknown for
// anything else or a range too short to tell. Fails only when a read fails.
[[nodiscard]] std::expected<ProbeResult, PartitionsError> probe_filesystem(const core::BlockSource& source,
                                                                           std::uint64_t offset, std::uint64_t limit);

}  // namespace data_recovery::partitions
