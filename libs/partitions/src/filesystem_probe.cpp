/*
 * Names the file system at a byte offset by reading the head of the volume once and trying the
 * parsers in turn; the first match wins and also supplies the volume's length. Finding nothing is
 * an empty result, while a failed read is an error.
 */
#include "data_recovery/partitions/filesystem_probe.hpp"

#include <algorithm>
#include <vector>

#include "data_recovery/partitions/superblocks.hpp"

namespace data_recovery::partitions {

namespace {

// Enough for every boot sector and for the ext and HFS+ headers at 1024.
constexpr std::uint64_t kHeadBytes = 8192;

}  // namespace

std::expected<ProbeResult, PartitionsError> probe_filesystem(const core::BlockSource& source, std::uint64_t offset,
                                                             std::uint64_t limit) {
  if (offset >= source.size()) return ProbeResult{};
  // The test above keeps this subtraction from wrapping.
  limit = std::min(limit, source.size() - offset);
  if (limit < 512) return ProbeResult{};
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(limit, kHeadBytes)), 0);
  if (auto read = source.read_at(offset, head); !read)
    return std::unexpected(PartitionsError{partition_errors::Read{read.error()}});
  const core::ByteView view(head);

  if (const auto ntfs = parse_ntfs_boot(view)) {
    // The extra sector is the backup boot sector behind the counted ones; parse_ntfs_boot has
    // checked that this product fits in 64 bits.
    return ProbeResult{FileSystem::Ntfs, (ntfs->total_sectors + 1) * ntfs->bytes_per_sector};
  }
  if (const auto exfat = parse_exfat_boot(view)) {
    return ProbeResult{FileSystem::ExFat, exfat->volume_sectors * exfat->bytes_per_sector};
  }
  if (const auto fat = parse_fat_boot(view)) {
    return ProbeResult{fat->type, fat->total_sectors * fat->bytes_per_sector};
  }
  // The checksum covers the whole block, which can exceed the head already read, so the block is
  // read again in full. One that fails its checksum falls through to the ext and HFS+ tests.
  if (const auto apfs = parse_apfs_superblock(view); apfs && apfs->block_size <= limit) {
    std::vector<std::uint8_t> block(apfs->block_size, 0);
    if (auto read = source.read_at(offset, block); !read) {
      return std::unexpected(PartitionsError{partition_errors::Read{read.error()}});
    }
    if (apfs_checksum_ok(core::ByteView(block))) {
      return ProbeResult{FileSystem::Apfs, apfs->block_count * apfs->block_size};
    }
  }
  if (const auto ext = parse_ext_superblock(view)) return ProbeResult{ext->type, ext->volume_bytes};
  if (const auto hfs = parse_hfs_plus_header(view)) return ProbeResult{FileSystem::HfsPlus, hfs};
  return ProbeResult{};
}

}  // namespace data_recovery::partitions
