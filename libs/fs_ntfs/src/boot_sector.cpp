/*
 * Decodes the boot sector of an NTFS volume and turns its geometry fields into byte sizes and
 * offsets. read_boot_sector fetches the bytes and hands them to parse, which refuses the sector at
 * the first check that fails. The size and offset methods calculate from the parsed fields on each
 * call, and where a result might not fit in 64 bits they return an error instead of a wrapped
 * value.
 */
#include "data_recovery/fs_ntfs/boot_sector.hpp"

#include <bit>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

namespace data_recovery::fs_ntfs {

namespace {
constexpr std::array<std::uint8_t, 8> kOemId = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
constexpr std::uint16_t kBootSignature = 0xAA55;

NtfsError error(auto kind) { return NtfsError{std::move(kind)}; }
}  // namespace

std::expected<NtfsBootSector, NtfsError> NtfsBootSector::parse(std::span<const std::uint8_t> bytes) {
  const auto fields = core::FixedBytes<kBootSectorSize>::first_of(bytes);
  if (!fields) return std::unexpected(error(ntfs_errors::BufferTooShort{bytes.size(), kBootSectorSize}));
  NtfsBootSector out;
  out.jump = fields->array<0x00, 3>();
  // Setting bit 1 lets one comparison accept both x86 jump opcodes: 0xE9 | 0x02 is 0xEB, and 0xEB
  // stays as it is.
  if ((out.jump[0] | 0x02) != 0xEB) return std::unexpected(error(ntfs_errors::InvalidJump{out.jump}));

  out.oem_id = fields->array<0x03, 8>();
  if (out.oem_id != kOemId) return std::unexpected(error(ntfs_errors::InvalidOemId{out.oem_id}));

  out.bytes_per_sector = fields->u16<0x0B>();
  switch (out.bytes_per_sector) {
    case 512:
    case 1024:
    case 2048:
    case 4096:
      break;
    default:
      return std::unexpected(error(ntfs_errors::InvalidBytesPerSector{out.bytes_per_sector}));
  }

  // Zero has no bit set and is refused too, so after parse a cluster holds between 1 and 128
  // sectors.
  out.sectors_per_cluster = fields->u8<0x0D>();
  // A plain count; codes of 0xF4 and above are not read as shift counts.
  if (!std::has_single_bit(out.sectors_per_cluster)) {
    return std::unexpected(error(ntfs_errors::InvalidSectorsPerCluster{out.sectors_per_cluster}));
  }

  out.boot_signature = fields->u16<0x1FE>();
  if (out.boot_signature != kBootSignature) {
    return std::unexpected(error(ntfs_errors::InvalidBootSignature{out.boot_signature}));
  }

  // The fields from here on are copied without a check, so mft_lcn may still point past the end of
  // the source.
  out.media_descriptor = fields->u8<0x15>();
  out.sectors_per_track = fields->u16<0x18>();
  out.number_of_heads = fields->u16<0x1A>();
  out.hidden_sectors = fields->u32<0x1C>();
  out.total_sectors = fields->u64<0x28>();
  out.mft_lcn = fields->u64<0x30>();
  out.mft_mirror_lcn = fields->u64<0x38>();
  out.clusters_per_file_record = static_cast<std::int8_t>(fields->u8<0x40>());
  out.clusters_per_index_block = static_cast<std::int8_t>(fields->u8<0x44>());
  out.volume_serial_number = fields->u64<0x48>();
  return out;
}

// After parse the largest result is 4096 × 128 = 524288 bytes, so this product needs no overflow
// check.
std::uint64_t NtfsBootSector::cluster_size() const {
  return std::uint64_t{bytes_per_sector} * std::uint64_t{sectors_per_cluster};
}

// The offset counts from the start of the volume; callers add the volume's own position in the
// source.
std::expected<std::uint64_t, NtfsError> NtfsBootSector::mft_offset() const {
  const auto offset = core::checked_mul(mft_lcn, cluster_size());
  if (!offset) return std::unexpected(error(ntfs_errors::OffsetOverflow{}));
  return *offset;
}

// With 4096-byte clusters, the byte 0xF6 is code -10 and gives 2^10 = 1024 bytes, code 2 gives
// 8192, and code 0 gives 1.
std::expected<std::uint64_t, NtfsError> NtfsBootSector::file_record_size() const {
  // The code is signed: negative codes give a power of two.
  const int code = static_cast<int>(clusters_per_file_record);
  // A positive code counts clusters: at most 127 × 4096 × 128, far below 2^64.
  if (code > 0) return static_cast<std::uint64_t>(code) * cluster_size();
  // Codes -63..0 are powers of two; below -63 the size would not fit in 64 bits.
  if (code >= -63) return std::uint64_t{1} << static_cast<unsigned>(-code);
  return std::unexpected(error(ntfs_errors::UnsupportedFileRecordSizeCode{clusters_per_file_record}));
}

std::expected<std::uint64_t, NtfsError> NtfsBootSector::total_size_bytes() const {
  const auto size = core::checked_mul(total_sectors, std::uint64_t{bytes_per_sector});
  if (!size) return std::unexpected(error(ntfs_errors::OffsetOverflow{}));
  return *size;
}

std::expected<NtfsBootSector, NtfsError> read_boot_sector(const core::BlockSource& source,
                                                          std::uint64_t volume_offset) {
  std::vector<std::uint8_t> buffer(kBootSectorSize, 0);
  // The returned count is not consulted: undelivered bytes stay zero and the
  // checks of parse judge them.
  const auto read = source.read_at(volume_offset, buffer);
  // Only a failed read ends here. If a read succeeds but delivers nothing, the jump byte is 0, 0 |
  // 0x02 is not 0xEB, and parse returns InvalidJump.
  if (!read) return std::unexpected(error(ntfs_errors::Read{read.error()}));
  return NtfsBootSector::parse(buffer);
}

}  // namespace data_recovery::fs_ntfs
