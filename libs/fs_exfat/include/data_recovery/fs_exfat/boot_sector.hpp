#pragma once
// The exFAT main boot sector (Microsoft's exFAT file system reference,
// section 3.1 "Main and Backup Boot Sector Structure") and the volume geometry
// derived from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// The fields kept from the 512-byte main boot sector. Once parsed, the shifts
// satisfy 9 <= bytes_per_sector_shift <= 12 and the sum of both shifts is at
// most 25, so the geometry accessors below cannot overflow.
struct ExFatBootSector {
  static constexpr std::size_t kSize = 512;

  std::array<std::uint8_t, 8> oem_id{};  // "EXFAT   " once parsed
  std::uint64_t partition_offset = 0;
  std::uint64_t volume_length = 0;
  std::uint32_t fat_offset = 0;           // sectors from the volume start
  std::uint32_t fat_length = 0;           // sectors
  std::uint32_t cluster_heap_offset = 0;  // sectors from the volume start
  std::uint32_t cluster_count = 0;
  std::uint32_t root_directory_cluster = 0;
  std::uint32_t volume_serial_number = 0;
  std::uint16_t file_system_revision = 0;
  std::uint16_t volume_flags = 0;
  std::uint8_t bytes_per_sector_shift = 0;
  std::uint8_t sectors_per_cluster_shift = 0;
  std::uint8_t number_of_fats = 0;

  // Validates the OEM id, the boot signature and both shifts, in that order;
  // fails with the first check that does not hold (UnexpectedEof when fewer
  // than 512 bytes are given).
  [[nodiscard]] static std::expected<ExFatBootSector, ExFatError> parse(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint64_t bytes_per_sector() const { return std::uint64_t{1} << bytes_per_sector_shift; }
  [[nodiscard]] std::uint32_t sectors_per_cluster() const { return std::uint32_t{1} << sectors_per_cluster_shift; }
  [[nodiscard]] std::uint64_t cluster_size() const {
    return std::uint64_t{1} << (bytes_per_sector_shift + sectors_per_cluster_shift);
  }
  // True for cluster numbers 2 up to and including cluster_count + 1.
  [[nodiscard]] bool is_valid_cluster(std::uint64_t cluster) const {
    return cluster >= 2 && cluster <= std::uint64_t{cluster_count} + 1;
  }

  // Absolute position of cluster `cluster`'s entry in the first FAT; fails with
  // OffsetOverflow when it does not fit in 64 bits.
  [[nodiscard]] std::expected<std::uint64_t, ExFatError> fat_entry_offset(std::uint64_t volume_offset,
                                                                          std::uint32_t cluster) const;
  // Absolute position of a cluster in the heap; fails with InvalidCluster for a
  // number outside the valid range and with OffsetOverflow past 64 bits.
  [[nodiscard]] std::expected<std::uint64_t, ExFatError> cluster_offset(std::uint64_t volume_offset,
                                                                        std::uint64_t cluster) const;
  // Absolute position where the cluster heap begins; fails with OffsetOverflow.
  [[nodiscard]] std::expected<std::uint64_t, ExFatError> cluster_heap_start(std::uint64_t volume_offset) const;
};

// Reads and parses the 512 bytes at `volume_offset`; a failed read is Read, a
// short one UnexpectedEof, then the checks of ExFatBootSector::parse.
[[nodiscard]] std::expected<ExFatBootSector, ExFatError> read_boot_sector(const core::BlockSource& source,
                                                                          std::uint64_t volume_offset);

}  // namespace data_recovery::fs_exfat
