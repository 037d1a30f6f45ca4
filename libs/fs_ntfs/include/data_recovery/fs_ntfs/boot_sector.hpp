#pragma once
// The NTFS boot sector: the first 512 bytes of the volume, validated, and the
// geometry derived from it (MFT offset, file record size, volume size).

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/error.hpp"

namespace data_recovery::fs_ntfs {

// Size of the boot sector that is read and parsed.
inline constexpr std::size_t kBootSectorSize = 512;

// Boot sector layout (offsets in the sector, little-endian): jump 0x00 (3),
// OEM id 0x03 (8), bytes per sector 0x0B (u16), sectors per cluster 0x0D (u8),
// media 0x15, sectors per track 0x18, heads 0x1A, hidden sectors 0x1C,
// total sectors 0x28 (u64), MFT LCN 0x30, MFT mirror LCN 0x38,
// clusters per file record 0x40 (i8), clusters per index block 0x44 (i8),
// serial 0x48 (u64), boot signature 0x1FE (0xAA55).
struct NtfsBootSector {
  std::array<std::uint8_t, 3> jump{};
  std::array<std::uint8_t, 8> oem_id{};
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint8_t media_descriptor = 0;
  std::uint16_t sectors_per_track = 0;
  std::uint16_t number_of_heads = 0;
  std::uint32_t hidden_sectors = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t mft_lcn = 0;
  std::uint64_t mft_mirror_lcn = 0;
  std::int8_t clusters_per_file_record = 0;
  std::int8_t clusters_per_index_block = 0;
  std::uint64_t volume_serial_number = 0;
  std::uint16_t boot_signature = 0;

  // Parses and validates the first 512 bytes; fails with the first failing check
  // (BufferTooShort, InvalidJump, InvalidOemId, InvalidBytesPerSector,
  // InvalidSectorsPerCluster, InvalidBootSignature).
  [[nodiscard]] static std::expected<NtfsBootSector, NtfsError> parse(std::span<const std::uint8_t> bytes);

  // Bytes per cluster; at most 4096 × 128 for a parsed sector, so it never overflows.
  [[nodiscard]] std::uint64_t cluster_size() const;
  // Byte offset of MFT record 0 relative to the volume start; fails with OffsetOverflow.
  [[nodiscard]] std::expected<std::uint64_t, NtfsError> mft_offset() const;
  // Size in bytes of one file record; fails with UnsupportedFileRecordSizeCode.
  [[nodiscard]] std::expected<std::uint64_t, NtfsError> file_record_size() const;
  // Size of the volume in bytes; fails with OffsetOverflow.
  [[nodiscard]] std::expected<std::uint64_t, NtfsError> total_size_bytes() const;

  bool operator==(const NtfsBootSector&) const = default;
};

// Reads the 512-byte boot sector at `volume_offset` into a zero-filled buffer and
// parses it; a failed read is returned as Read with the source's error unchanged.
[[nodiscard]] std::expected<NtfsBootSector, NtfsError> read_boot_sector(const core::BlockSource& source,
                                                                        std::uint64_t volume_offset);

}  // namespace data_recovery::fs_ntfs
