#pragma once
// The superblocks and volume headers that name a volume without a boot sector:
// the APFS container superblock, the ext2/3/4 superblock and the HFS+ volume
// header. Signature checks of the partition reader's own.

#include <array>
#include <cstdint>
#include <optional>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/partitions/boot_sectors.hpp"

namespace data_recovery::partitions {

// APFS container superblock (Apple File System Reference, nx_superblock_t):
// object header (checksum 0, oid 8, xid 16, type 24, subtype 28), magic "NXSB"
// at 32, block size at 36, block count at 40, container UUID at 72.
struct ApfsSuperblock {
  std::uint32_t block_size = 0;
  std::uint64_t block_count = 0;
  std::array<std::uint8_t, 16> uuid{};
};
// Recognises the magic and a block size of 4096..65536; `block` may be only its first sector.
[[nodiscard]] std::optional<ApfsSuperblock> parse_apfs_superblock(core::ByteView block);
// Computes the Fletcher-64 of an APFS object over its bytes from 8 to the end.
[[nodiscard]] std::uint64_t apfs_fletcher64(core::ByteView block);
// True when the whole block's stored checksum (its first 8 bytes) matches.
[[nodiscard]] bool apfs_checksum_ok(core::ByteView block);

// ext2/3/4 superblock at byte 1024 of the volume (magic 0xEF53 at 56, block
// count at 4 with its high half at 336 under the 64bit feature, log block size
// at 24, feature sets at 92, 96, 100).
struct ExtSuperblock {
  FileSystem type = FileSystem::Unknown;
  std::uint64_t volume_bytes = 0;
};
// Recognises the superblock in `volume_head` (at least its first 2048 bytes).
[[nodiscard]] std::optional<ExtSuperblock> parse_ext_superblock(core::ByteView volume_head);

// HFS+ / HFSX volume header at byte 1024 of the volume (Apple TN1150):
// big-endian "H+" version 4 or "HX" version 5, block size at 40, total blocks at 44.
// Recognises the header in `volume_head`; answers the volume's byte length.
[[nodiscard]] std::optional<std::uint64_t> parse_hfs_plus_header(core::ByteView volume_head);

}  // namespace data_recovery::partitions
