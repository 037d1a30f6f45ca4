#pragma once
// The APFS object header, the Fletcher-64 object check, the container superblock
// (NXSB, as Apple's APFS reference lays it out) and the volume superblock in the
// layout this inspector reads. All integers are little-endian.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_apfs/apfs_error.hpp"

namespace data_recovery::fs_apfs {

// The smallest and largest block sizes a container may declare.
inline constexpr std::uint32_t kMinBlockSize = 512;
inline constexpr std::uint32_t kMaxBlockSize = 65536;
// The first read of a container superblock; a larger block is read again whole.
inline constexpr std::size_t kFirstReadSize = 4096;
// Bytes before `fs_oids` in the container superblock; the least a superblock holds.
inline constexpr std::size_t kContainerFixedSize = 184;
// The bytes of a volume superblock this inspector reads.
inline constexpr std::size_t kVolumeFixedSize = 148;

// True for a power of two from 512 to 65,536.
[[nodiscard]] bool is_valid_block_size(std::uint32_t block_size);

// Computes the Fletcher-64 check value of one object block over bytes 8
// onwards as little-endian 32-bit words (a trailing partial word takes no part).
[[nodiscard]] std::uint64_t fletcher64(std::span<const std::uint8_t> block);

// obj_phys_t: the 32 bytes at the start of every object block.
struct ObjHeader {
  std::uint64_t checksum = 0;
  std::uint64_t oid = 0;
  std::uint64_t xid = 0;
  std::uint32_t object_type = 0;
  std::uint32_t object_subtype = 0;

  // Reads the header from the first 32 bytes; bytes missing read as zero. Never fails.
  [[nodiscard]] static ObjHeader parse(std::span<const std::uint8_t> bytes);
};

// nx_superblock_t, up to and including nx_fs_oid.
struct ApfsContainerSuperblock {
  ObjHeader header;
  std::array<std::uint8_t, 4> magic{};
  std::uint32_t block_size = 0;
  std::uint64_t block_count = 0;
  std::uint64_t features = 0;
  std::uint64_t readonly_compatible_features = 0;
  std::uint64_t incompatible_features = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t next_oid = 0;
  std::uint64_t next_xid = 0;
  std::uint32_t xp_desc_blocks = 0;
  std::uint32_t xp_data_blocks = 0;
  std::uint64_t xp_desc_base = 0;
  std::uint64_t xp_data_base = 0;
  std::uint32_t xp_desc_next = 0;
  std::uint32_t xp_data_next = 0;
  std::uint32_t xp_desc_index = 0;
  std::uint32_t xp_desc_len = 0;
  std::uint32_t xp_data_index = 0;
  std::uint32_t xp_data_len = 0;
  std::uint64_t spaceman_oid = 0;
  std::uint64_t omap_oid = 0;
  std::uint64_t reaper_oid = 0;
  std::uint32_t test_type = 0;
  std::uint32_t max_file_systems = 0;
  // At most max_file_systems entries, cut to what the block holds; zeros kept.
  std::vector<std::uint64_t> fs_oids;

  // Validates one block (at least its block size of bytes): length, magic "NXSB",
  // block size, Fletcher-64, in that order; fails with the first that fails.
  [[nodiscard]] static std::expected<ApfsContainerSuperblock, ApfsError> parse(std::span<const std::uint8_t> bytes);
};

// The volume superblock as this inspector lays it out: the fields it stores are
// named after their use, the rest after their position.
struct ApfsVolumeSuperblock {
  ObjHeader header;
  std::array<std::uint8_t, 4> magic{};
  std::uint32_t fs_index = 0;
  std::array<std::uint64_t, 4> u64_at_40{};   // offsets 40, 48, 56, 64
  std::uint16_t u16_at_72 = 0;                // offset 72
  std::array<std::uint64_t, 6> u64_at_76{};   // offsets 76, 84, 92, 100, 108, 116
  std::uint64_t root_tree_block = 0;          // offset 124: block of the B-tree's root node
  std::array<std::uint64_t, 2> u64_at_132{};  // offsets 132, 140

  // Validates one block: length (148 bytes), magic "APFS", the block size, then
  // Fletcher-64 over block_size bytes; fails with the first that fails.
  [[nodiscard]] static std::expected<ApfsVolumeSuperblock, ApfsError> parse(std::span<const std::uint8_t> bytes,
                                                                            std::uint32_t block_size);
};

// Reads and verifies the container superblock at `container_offset`: 4,096 bytes
// first, the whole block again when it is larger. Fails with Read, UnexpectedEof,
// InvalidBlockSize (checked before the magic), InvalidMagic or ChecksumMismatch.
[[nodiscard]] std::expected<ApfsContainerSuperblock, ApfsError> read_container_superblock(
    const core::BlockSource& source, std::uint64_t container_offset);

// Reads and verifies the volume superblock at byte position `position` of the
// container at `container_offset`. The count read is not consulted: bytes the
// source does not deliver stay zero and the parse judges them. Fails with Read,
// InvalidMagic, InvalidBlockSize or ChecksumMismatch, each naming the volume
// superblock's byte and, when it lies on the container's block grid, its block.
[[nodiscard]] std::expected<ApfsVolumeSuperblock, ApfsError> read_volume_superblock(const core::BlockSource& source,
                                                                                    std::uint64_t position,
                                                                                    std::uint32_t block_size,
                                                                                    std::uint64_t container_offset);

// The place of the object at byte `position` of a container: its block number is
// set when the position lies on the container's block grid.
[[nodiscard]] ApfsPlace place_in_container(ApfsObject object, std::uint64_t position, std::uint32_t block_size,
                                           std::uint64_t container_offset);

}  // namespace data_recovery::fs_apfs
