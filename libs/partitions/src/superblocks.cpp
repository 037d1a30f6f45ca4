/*
 * Recognises APFS, ext and HFS+ volumes from the bytes at their start and works out how large they
 * are. Each parser tests the signature, reads its fields as optionals that stay empty when the
 * view is too short, and answers nullopt for missing fields or impossible geometry. Parsing an
 * APFS superblock does not verify its checksum: that takes a separate call to apfs_checksum_ok
 * with the whole block.
 */
#include "data_recovery/partitions/superblocks.hpp"

#include <bit>

#include "data_recovery/core/checked.hpp"

namespace data_recovery::partitions {

std::optional<ApfsSuperblock> parse_apfs_superblock(core::ByteView b) {
  if (!b.starts_with_at(32, "NXSB")) return std::nullopt;
  const auto block_size = b.u32(36);
  const auto block_count = b.u64(40);
  const auto uuid = b.array<16>(72);
  if (!block_size || !block_count || !uuid) return std::nullopt;
  // APFS blocks are 4 KiB to 64 KiB.
  if (*block_size < 4096 || *block_size > 65536 || !std::has_single_bit(*block_size) || *block_count == 0) {
    return std::nullopt;
  }
  // The product is dropped; the check lets a caller multiply the two returned fields in 64 bits
  // without overflow.
  if (!core::checked_mul<std::uint64_t>(*block_count, *block_size)) return std::nullopt;
  return ApfsSuperblock{*block_size, *block_count, *uuid};
}

std::uint64_t apfs_fletcher64(core::ByteView block) {
  constexpr std::uint64_t kMod = 0xFFFFFFFFULL;
  std::uint64_t sum1 = 0;
  std::uint64_t sum2 = 0;
  // The first 8 bytes hold the stored checksum and are left out.
  for (std::size_t at = 8; block.has(at, 4); at += 4) {
    sum1 = (sum1 + block.u32(at).value_or(0)) % kMod;  // present: has(at, 4)
    sum2 = (sum2 + sum1) % kMod;
  }
  // A block of zeros has both sums 0, so c1 and c2 both come out as 0xFFFFFFFF and its stored zero
  // does not match.
  const std::uint64_t c1 = kMod - ((sum1 + sum2) % kMod);
  const std::uint64_t c2 = kMod - ((sum1 + c1) % kMod);
  return (c2 << 32) | c1;
}

bool apfs_checksum_ok(core::ByteView block) {
  const auto stored = block.u64(0);
  // The sum runs to the end of the view, so the view must be exactly one block.
  return stored && block.size() >= 4096 && *stored == apfs_fletcher64(block);
}

std::optional<ExtSuperblock> parse_ext_superblock(core::ByteView head) {
  const auto sb = head.sub(1024, 1024);
  if (!sb || sb->u16(56) != 0xEF53) return std::nullopt;
  const auto blocks_lo = sb->u32(4);
  const auto log_block = sb->u32(24);
  const auto compat = sb->u32(92);
  const auto incompat = sb->u32(96);
  const auto blocks_hi = sb->u32(336);
  // Blocks of 1 KiB to 64 KiB.
  if (!blocks_lo || !log_block || !compat || !incompat || !blocks_hi || *log_block > 6) return std::nullopt;
  constexpr std::uint32_t kHasJournal = 0x4;
  constexpr std::uint32_t kExtents = 0x40;
  constexpr std::uint32_t k64Bit = 0x80;
  constexpr std::uint32_t kFlexBg = 0x200;
  std::uint64_t blocks = *blocks_lo;
  if (*incompat & k64Bit) blocks |= std::uint64_t{*blocks_hi} << 32;
  ExtSuperblock out;
  // Ext4 is tested before the journal because an ext4 volume can have one too: compat 0x4 with
  // incompat 0x42 is Ext4.
  out.type = (*incompat & (kExtents | k64Bit | kFlexBg)) ? FileSystem::Ext4
             : (*compat & kHasJournal)                   ? FileSystem::Ext3
                                                         : FileSystem::Ext2;
  const auto bytes = core::checked_mul<std::uint64_t>(blocks, std::uint64_t{1024} << *log_block);
  // An overflowing size becomes 0 and the volume is still reported.
  out.volume_bytes = bytes.value_or(0);
  return out;
}

std::optional<std::uint64_t> parse_hfs_plus_header(core::ByteView head) {
  const auto h = head.sub(1024, 512);
  if (!h) return std::nullopt;
  const auto sig = h->u16_be(0);
  const auto version = h->u16_be(2);
  const auto block_size = h->u32_be(40);
  const auto total = h->u32_be(44);
  if (!sig || !version || !block_size || !total) return std::nullopt;
  const bool plus = *sig == 0x482B && *version == 4;  // "H+"
  const bool hfsx = *sig == 0x4858 && *version == 5;  // "HX"
  if ((!plus && !hfsx) || *block_size < 512 || !std::has_single_bit(*block_size)) return std::nullopt;
  return std::uint64_t{*block_size} * *total;  // 32 bits times 32 bits fits 64
}

}  // namespace data_recovery::partitions
