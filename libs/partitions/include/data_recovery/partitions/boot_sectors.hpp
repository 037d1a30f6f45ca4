#pragma once
// The first sectors of the volumes a partition or a lost-volume search can
// hold: just enough of each to recognise it, size it and tell its copies apart.
// These are small signature checks of the partition reader's own; the
// file-system readers parse the same sectors fully when a volume is opened.

#include <cstdint>
#include <optional>
#include <string_view>

#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::partitions {

enum class FileSystem { Unknown, Ntfs, ExFat, Apfs, Fat12, Fat16, Fat32, Ext2, Ext3, Ext4, HfsPlus };

// The file system's name as the listings print it ("ntfs", "exfat", "apfs",
// "fat12", "fat16", "fat32", "ext2", "ext3", "ext4", "hfs+", "unknown").
[[nodiscard]] std::string_view filesystem_name(FileSystem fs);

// NTFS boot sector (Microsoft, "NTFS on-disk layout": OEM "NTFS    " at 3, BPB at
// 11, total sectors at 40, $MFT cluster at 48, serial at 72, 0xAA55 at 510).
// The backup copy sits in the volume's last sector, at total_sectors.
struct NtfsBoot {
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t cluster_size = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t mft_cluster = 0;
  std::uint64_t serial = 0;
};
// Recognises an NTFS boot sector; nothing when the signature or geometry is wrong.
[[nodiscard]] std::optional<NtfsBoot> parse_ntfs_boot(core::ByteView sector);

// exFAT main boot sector (Microsoft exFAT specification: OEM "EXFAT   " at 3,
// volume length at 72, serial at 100, sector shift at 108, 0xAA55 at 510). The
// boot region is 12 sectors, the 12th holding the checksum of the first 11; the
// backup boot region follows at sector 12.
struct ExFatBoot {
  std::uint32_t bytes_per_sector = 0;
  std::uint64_t volume_sectors = 0;
  std::uint32_t serial = 0;
  std::uint32_t fat_offset = 0;  // sectors from the volume start to the first FAT
};
// Recognises an exFAT main boot sector; nothing when the signature or shifts are wrong.
[[nodiscard]] std::optional<ExFatBoot> parse_exfat_boot(core::ByteView sector);
// True when `region` holds 12 sectors of `bytes_per_sector` whose 12th repeats
// the boot checksum of the first 11.
[[nodiscard]] bool exfat_boot_checksum_ok(core::ByteView region, std::uint32_t bytes_per_sector);

// FAT12/16/32 boot sector with its BIOS parameter block (Microsoft FAT
// specification). The type follows from the cluster count, as the
// specification defines it: below 4085 FAT12, below 65525 FAT16, else FAT32.
struct FatBoot {
  FileSystem type = FileSystem::Unknown;
  std::uint32_t bytes_per_sector = 0;
  std::uint64_t total_sectors = 0;
  std::uint32_t serial = 0;
  std::uint16_t backup_boot_sector = 0;  // FAT32 only; 0 when there is none
  std::uint16_t reserved_sectors = 0;    // sectors before the first FAT
  std::uint8_t media = 0;                // repeated in the first FAT entry
};
// Recognises a FAT boot sector; nothing when the jump, the BPB or the signature is wrong.
[[nodiscard]] std::optional<FatBoot> parse_fat_boot(core::ByteView sector);

}  // namespace data_recovery::partitions
