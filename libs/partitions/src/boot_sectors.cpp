/*
 * Recognises NTFS, exFAT and FAT volumes from their boot sectors and gives file systems their
 * display names. Each parser takes a view that starts at the boot sector and answers nothing as
 * soon as a signature, a field's range or a size calculation fails, so a result means that all its
 * checks passed. The parsers share no state. Callers multiply the returned sector counts by the
 * sector size, which is why the NTFS and exFAT parsers refuse volumes whose byte length would pass
 * 64 bits.
 */
#include "data_recovery/partitions/boot_sectors.hpp"

#include <bit>

#include "data_recovery/core/checked.hpp"

namespace data_recovery::partitions {

std::string_view filesystem_name(FileSystem fs) {
  switch (fs) {
    case FileSystem::Ntfs:
      return "ntfs";
    case FileSystem::ExFat:
      return "exfat";
    case FileSystem::Apfs:
      return "apfs";
    case FileSystem::Fat12:
      return "fat12";
    case FileSystem::Fat16:
      return "fat16";
    case FileSystem::Fat32:
      return "fat32";
    case FileSystem::Ext2:
      return "ext2";
    case FileSystem::Ext3:
      return "ext3";
    case FileSystem::Ext4:
      return "ext4";
    case FileSystem::HfsPlus:
      return "hfs+";
    // Listed rather than covered by a default, so that a compiler can warn when a new enumerator
    // has no name here.
    case FileSystem::Unknown:
      break;
  }
  return "unknown";
}

namespace {

constexpr std::uint16_t kBootSignature = 0xAA55;

// Powers of two from 256 to 4096. FAT raises the lower bound to 512 in its own parser.
bool sector_size_ok(std::uint32_t bps) { return bps >= 256 && bps <= 4096 && std::has_single_bit(bps); }

}  // namespace

// Reads past the end of the view give an empty optional, and an empty optional differs from the
// boot signature, so a view shorter than 512 bytes is refused by the first test.
std::optional<NtfsBoot> parse_ntfs_boot(core::ByteView s) {
  if (!s.starts_with_at(3, "NTFS    ") || s.u16(510) != kBootSignature) return std::nullopt;
  const auto bps = s.u16(11);
  const auto spc_code = s.u8(13);
  const auto total = s.u64(40);
  const auto mft = s.u64(48);
  const auto serial = s.u64(72);
  if (!bps || !spc_code || !total || !mft || !serial || !sector_size_ok(*bps) || *total == 0) return std::nullopt;
  // Sectors per cluster: 1..128 as such, 0xF4..0xFF as 2^(256 - code) for large clusters.
  std::uint32_t spc = 0;
  if (*spc_code >= 1 && *spc_code <= 128 && std::has_single_bit(unsigned{*spc_code})) {
    spc = *spc_code;
  } else if (*spc_code >= 0xF4) {
    // For example 0xF4 gives 2^12 = 4096 sectors, a 2 MiB cluster with 512-byte sectors, and 0xFF
    // gives 2 sectors.
    spc = 1U << (256 - *spc_code);
  } else {
    return std::nullopt;
  }
  const auto cluster = core::checked_mul<std::uint32_t>(spc, *bps);
  // A cluster beyond 2 MiB is what Windows can format at most; larger is noise.
  if (!cluster || *cluster > (1U << 21)) return std::nullopt;
  // The volume and its backup sector must be addressable in bytes.
  if (!core::checked_mul_add(*total, *bps, *bps)) return std::nullopt;
  return NtfsBoot{*bps, *cluster, *total, *mft, *serial};
}

std::optional<ExFatBoot> parse_exfat_boot(core::ByteView s) {
  if (!s.starts_with_at(3, "EXFAT   ") || s.u16(510) != kBootSignature) return std::nullopt;
  const auto length = s.u64(72);
  const auto serial = s.u32(100);
  const auto bps_shift = s.u8(108);
  const auto spc_shift = s.u8(109);
  const auto fat_offset = s.u32(80);
  // Sectors of 512..4096 bytes and clusters of at most 32 MiB, as exFAT allows.
  if (!length || !serial || !bps_shift || !spc_shift || !fat_offset || *bps_shift < 9 || *bps_shift > 12 ||
      *bps_shift + *spc_shift > 25 || *length == 0) {
    return std::nullopt;
  }
  const std::uint32_t bps = 1U << *bps_shift;
  // The volume's byte length must fit in 64 bits, because probe_filesystem multiplies the two
  // without a check.
  if (!core::checked_mul<std::uint64_t>(*length, bps)) return std::nullopt;
  return ExFatBoot{bps, *length, *serial, *fat_offset};
}

// The region is twelve sectors: the sum runs over the first eleven, and the twelfth holds that sum
// repeated in each 4-byte word. A shorter region fails.
bool exfat_boot_checksum_ok(core::ByteView region, std::uint32_t bytes_per_sector) {
  const std::size_t checked_bytes = std::size_t{11} * bytes_per_sector;
  if (!region.has(0, checked_bytes + bytes_per_sector)) return false;
  std::uint32_t sum = 0;
  const auto bytes = region.bytes();
  for (std::size_t i = 0; i < checked_bytes; ++i) {
    // VolumeFlags (106, 107) and PercentInUse (112) change without a new checksum.
    if (i == 106 || i == 107 || i == 112) continue;
    // Rotates the sum right by one bit, then adds the byte modulo 2^32: a sum of 1 followed by a
    // zero byte becomes 0x80000000.
    sum = ((sum & 1U) ? 0x80000000U : 0U) + (sum >> 1) + bytes[i];
  }
  for (std::size_t at = checked_bytes; at < checked_bytes + bytes_per_sector; at += 4) {
    if (region.u32(at) != sum) return false;
  }
  return true;
}

// FAT has no dependable magic of its own, so the parser needs the jump opcode, the absence of the
// NTFS and exFAT names, and plausible geometry together.
std::optional<FatBoot> parse_fat_boot(core::ByteView s) {
  if (s.u16(510) != kBootSignature) return std::nullopt;
  const auto jump = s.u8(0);
  if (jump != 0xEB && jump != 0xE9) return std::nullopt;
  if (s.starts_with_at(3, "NTFS    ") || s.starts_with_at(3, "EXFAT   ")) return std::nullopt;
  const auto bps = s.u16(11);
  const auto spc = s.u8(13);
  const auto reserved = s.u16(14);
  const auto fats = s.u8(16);
  const auto root_entries = s.u16(17);
  const auto total16 = s.u16(19);
  const auto media = s.u8(21);
  const auto fat16_size = s.u16(22);
  const auto total32 = s.u32(32);
  const auto fat32_size = s.u32(36);
  if (!bps || !spc || !reserved || !fats || !root_entries || !total16 || !media || !fat16_size || !total32 ||
      !fat32_size) {
    return std::nullopt;
  }
  if (*bps < 512 || !sector_size_ok(*bps) || *spc == 0 || !std::has_single_bit(unsigned{*spc}) || *reserved == 0 ||
      *fats == 0 || *fats > 4 || (*media != 0xF0 && *media < 0xF8)) {
    return std::nullopt;
  }
  // A 16-bit field of zero means that the value is in its 32-bit counterpart; the same holds for
  // the FAT size below.
  const std::uint64_t total = *total16 != 0 ? *total16 : *total32;
  const std::uint64_t fat_size = *fat16_size != 0 ? *fat16_size : *fat32_size;
  if (total == 0 || fat_size == 0) return std::nullopt;
  // The fixed root directory takes 32 bytes an entry, rounded up to whole sectors: 224 entries in
  // 512-byte sectors take 14. FAT32 has 0 entries and so 0 sectors.
  const std::uint64_t root_sectors = (std::uint64_t{*root_entries} * 32 + *bps - 1) / *bps;
  // All small factors: the sum cannot overflow 64 bits.
  const std::uint64_t meta = *reserved + std::uint64_t{*fats} * fat_size + root_sectors;
  // Without this test the unsigned subtraction below could wrap to a huge cluster count.
  if (meta >= total) return std::nullopt;
  // The cluster count alone decides the FAT type. A floppy of 2880 sectors with 1 reserved, two
  // FATs of 9 and 14 root sectors has 2880 - 33 = 2847 clusters of one sector, hence FAT12.
  const std::uint64_t clusters = (total - meta) / *spc;
  FatBoot boot{FileSystem::Fat32, *bps, total, 0, 0, *reserved, *media};
  if (clusters < 4085) {
    boot.type = FileSystem::Fat12;
  } else if (clusters < 65525) {
    boot.type = FileSystem::Fat16;
  }
  if (boot.type == FileSystem::Fat32) {
    // FAT32 keeps no root entries and no 16-bit FAT size.
    if (*root_entries != 0 || *fat16_size != 0) return std::nullopt;
    // The serial number lies 28 bytes further on than in FAT12 and FAT16, because FAT32 inserts
    // extra fields from byte 36.
    boot.serial = s.u32(67).value_or(0);
    boot.backup_boot_sector = s.u16(50).value_or(0);
  } else {
    boot.serial = s.u32(39).value_or(0);
  }
  return boot;
}

}  // namespace data_recovery::partitions
