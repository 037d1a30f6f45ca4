/*
 * Decodes an exFAT boot sector into the volume's geometry and turns cluster numbers into absolute
 * byte positions in the source. Reading fetches one sector's worth of bytes at the volume's offset
 * and hands them to the parser, which refuses a wrong signature or shifts out of range before any
 * geometry is returned. The position methods work on that geometry and take the volume's offset
 * from the caller. Their sums are checked, so corrupt fields end in OffsetOverflow instead of a
 * wrapped position.
 */
#include "data_recovery/fs_exfat/boot_sector.hpp"

#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

namespace data_recovery::fs_exfat {

namespace {

constexpr std::array<std::uint8_t, 8> kOemId{'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
constexpr std::uint16_t kBootSignature = 0xAA55;
// Sectors are 512 to 4,096 bytes.
constexpr std::uint8_t kMinBytesPerSectorShift = 9;
constexpr std::uint8_t kMaxBytesPerSectorShift = 12;
// Clusters are at most 32 MiB.
constexpr unsigned kMaxClusterShift = 25;

}  // namespace

std::expected<ExFatBootSector, ExFatError> ExFatBootSector::parse(std::span<const std::uint8_t> bytes) {
  const auto fields = core::FixedBytes<kSize>::first_of(bytes);
  if (!fields) return std::unexpected(ExFatError{exfat_errors::UnexpectedEof{{}}});
  ExFatBootSector boot;
  // Compared before the signature, so a sector of another file system is reported by the OEM bytes
  // found in it, even when its signature is wrong too.
  boot.oem_id = fields->array<3, 8>();
  if (boot.oem_id != kOemId) return std::unexpected(ExFatError{exfat_errors::InvalidOemId{boot.oem_id}});
  const std::uint16_t signature = fields->u16<510>();
  if (signature != kBootSignature) {
    return std::unexpected(ExFatError{exfat_errors::InvalidBootSignature{signature}});
  }
  boot.partition_offset = fields->u64<64>();
  boot.volume_length = fields->u64<72>();
  // The FAT and heap offsets are kept in sectors from the volume's start; the position methods
  // scale them to bytes.
  boot.fat_offset = fields->u32<80>();
  boot.fat_length = fields->u32<84>();
  boot.cluster_heap_offset = fields->u32<88>();
  boot.cluster_count = fields->u32<92>();
  boot.root_directory_cluster = fields->u32<96>();
  boot.volume_serial_number = fields->u32<100>();
  boot.file_system_revision = fields->u16<104>();
  boot.volume_flags = fields->u16<106>();
  boot.bytes_per_sector_shift = fields->u8<108>();
  boot.sectors_per_cluster_shift = fields->u8<109>();
  boot.number_of_fats = fields->u8<110>();
  if (boot.bytes_per_sector_shift < kMinBytesPerSectorShift || boot.bytes_per_sector_shift > kMaxBytesPerSectorShift) {
    return std::unexpected(ExFatError{exfat_errors::InvalidBytesPerSectorShift{boot.bytes_per_sector_shift}});
  }
  // Summed in unsigned arithmetic wide enough for two bytes.
  if (unsigned{boot.bytes_per_sector_shift} + unsigned{boot.sectors_per_cluster_shift} > kMaxClusterShift) {
    // A sum of exactly 25 passes: shifts 9 and 16, or 12 and 13. Shifts 12 and 14 would make 64
    // MiB clusters and are refused.
    return std::unexpected(ExFatError{exfat_errors::InvalidSectorsPerClusterShift{boot.sectors_per_cluster_shift}});
  }
  return boot;
}

std::expected<std::uint64_t, ExFatError> ExFatBootSector::fat_entry_offset(std::uint64_t volume_offset,
                                                                           std::uint32_t cluster) const {
  const auto fat_start = core::checked_mul_add(fat_offset, bytes_per_sector(), volume_offset);
  if (!fat_start) return std::unexpected(ExFatError{exfat_errors::OffsetOverflow{}});
  // Entries are 4 bytes each, counted from cluster 0, so cluster 5 lies 20 bytes into the FAT. The
  // number is not compared with the heap's range here; that is left to the caller.
  const auto at = core::checked_mul_add(cluster, 4, *fat_start);
  if (!at) return std::unexpected(ExFatError{exfat_errors::OffsetOverflow{}});
  return *at;
}

// The position of cluster 2, found without needing a valid cluster number.
std::expected<std::uint64_t, ExFatError> ExFatBootSector::cluster_heap_start(std::uint64_t volume_offset) const {
  const auto at = core::checked_mul_add(cluster_heap_offset, bytes_per_sector(), volume_offset);
  if (!at) return std::unexpected(ExFatError{exfat_errors::OffsetOverflow{}});
  return *at;
}

std::expected<std::uint64_t, ExFatError> ExFatBootSector::cluster_offset(std::uint64_t volume_offset,
                                                                         std::uint64_t cluster) const {
  if (!is_valid_cluster(cluster)) return std::unexpected(ExFatError{exfat_errors::InvalidCluster{cluster, {}}});
  // (heap + (c - 2) * spc) * bps + volume offset; c - 2 cannot wrap for a valid c.
  const auto sectors = core::checked_mul_add(cluster - 2, sectors_per_cluster(), cluster_heap_offset);
  if (!sectors) return std::unexpected(ExFatError{exfat_errors::OffsetOverflow{}});
  // With the heap at sector 256 and 8 sectors per cluster, cluster 5 starts at sector 256 + 3 * 8
  // = 280, which is byte 143,360 of the volume for 512-byte sectors.
  const auto at = core::checked_mul_add(*sectors, bytes_per_sector(), volume_offset);
  if (!at) return std::unexpected(ExFatError{exfat_errors::OffsetOverflow{}});
  return *at;
}

std::expected<ExFatBootSector, ExFatError> read_boot_sector(const core::BlockSource& source,
                                                            std::uint64_t volume_offset) {
  std::vector<std::uint8_t> buffer(ExFatBootSector::kSize, 0);
  const auto read = source.read_at(volume_offset, buffer);
  if (!read) return std::unexpected(ExFatError{exfat_errors::Read{read.error(), {}}});
  // Must come before parsing: the buffer always has full size, so the parser could not tell a
  // short read from zeros on disk.
  if (read->bytes_read < ExFatBootSector::kSize) return std::unexpected(ExFatError{exfat_errors::UnexpectedEof{{}}});
  return ExFatBootSector::parse(buffer);
}

}  // namespace data_recovery::fs_exfat
