/*
 * Decodes the four-entry partition table of an MBR sector and, from it, builds a flat list of an
 * MBR disk's partitions. The caller parses sector 0 first and hands the result to the layout
 * reader, which walks the four entries in order and follows the chain of boot records inside each
 * extended one, parsing every record with the same sector parser. Damage in a chain ends only that
 * chain and leaves a note, so what was found before it is kept; a failed read ends the whole call
 * with an error.
 */
#include "data_recovery/partitions/mbr.hpp"

#include <fmt/format.h>

#include <set>

#include "data_recovery/core/checked.hpp"

namespace data_recovery::partitions {

namespace {

// A chain longer than this is a loop that escaped the visited-set test, or
// garbage; no partitioning tool writes so many logical partitions.
constexpr std::size_t kMaxLogicalTables = 1024;

}  // namespace

std::optional<MbrSector> MbrSector::parse(core::ByteView s) {
  if (s.u16(510) != 0xAA55) return std::nullopt;
  MbrSector out;
  for (std::size_t i = 0; i < 4; ++i) {
    // The 16-byte entries fill bytes 446 to 509, right up to the signature: entry 0 starts at 446
    // and entry 3 at 494. A view too short for any field yields no sector at all.
    const std::size_t at = 446 + 16 * i;
    const auto status = s.u8(at);
    const auto type = s.u8(at + 4);
    const auto first = s.u32(at + 8);
    const auto count = s.u32(at + 12);
    if (!status || !type || !first || !count) return std::nullopt;
    // One entry with another status rejects the whole sector, because 0xAA55 also ends boot
    // sectors whose bytes here are code or data.
    if (*status != 0x00 && *status != 0x80) return std::nullopt;
    out.entries[i] = MbrEntry{*status, *type, *first, *count};
  }
  return out;
}

bool is_extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::string mbr_type_name(std::uint8_t type) {
  const char* name = "Unknown Type";
  switch (type) {
    case 0x01:
      name = "DOS FAT12";
      break;
    case 0x04:
      name = "DOS FAT16 (<32MB)";
      break;
    case 0x05:
      name = "DOS Extended";
      break;
    case 0x06:
      name = "DOS FAT16 (>32MB)";
      break;
    case 0x07:
      name = "NTFS / exFAT";
      break;
    case 0x0B:
    case 0x0C:
      name = "Win95 FAT32";
      break;
    case 0x0E:
      name = "DOS FAT16 (LBA)";
      break;
    case 0x0F:
      name = "Win95 Extended";
      break;
    case 0x11:
      name = "Hidden FAT12";
      break;
    case 0x14:
      name = "Hidden FAT16";
      break;
    case 0x17:
      name = "Hidden NTFS";
      break;
    case 0x1B:
      name = "Hidden Win95 FAT32";
      break;
    case 0x1C:
      name = "Hidden Win95 FAT32 (LBA)";
      break;
    case 0x27:
      name = "Windows Recovery";
      break;
    case 0x82:
      name = "Linux Swap / Solaris x86";
      break;
    case 0x83:
      name = "Linux";
      break;
    case 0x85:
      name = "Linux Extended";
      break;
    case 0x8E:
      name = "Linux Logical Volume Manager";
      break;
    case 0xA5:
      name = "FreeBSD";
      break;
    case 0xA6:
      name = "OpenBSD";
      break;
    case 0xA8:
      name = "Mac OSX";
      break;
    case 0xA9:
      name = "NetBSD";
      break;
    case 0xAB:
      name = "Mac OSX Boot";
      break;
    case 0xAF:
      name = "Mac OSX HFS";
      break;
    case 0xEE:
      name = "GPT Safety Partition";
      break;
    case 0xEF:
      name = "EFI File System";
      break;
    case 0xFD:
      name = "Linux RAID";
      break;
    default:
      break;
  }
  // The number stays in the text because names repeat: 0x0b and 0x0c both read "Win95 FAT32". The
  // layout code also searches for "Extended (", which this format produces for 0x05, 0x0f and
  // 0x85.
  return fmt::format("{} (0x{:02x})", name, type);
}

std::expected<MbrLayout, PartitionsError> read_mbr_layout(const core::BlockSource& source, std::uint32_t sector_size,
                                                          const MbrSector& mbr) {
  MbrLayout out;
  out.table_lbas.push_back(0);
  const std::uint64_t disk_sectors = source.size() / sector_size;
  std::vector<std::uint8_t> sector(sector_size, 0);
  // Shared by all four primary entries, so a second extended partition cannot walk records that an
  // earlier one already listed. Sector 0 is in it from the start because the main table is already
  // read.
  std::set<std::uint64_t> visited{0};
  std::uint32_t table_number = 0;

  for (std::uint32_t i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[i];
    if (!e.used()) continue;
    const bool extended = is_extended_type(e.type);
    out.partitions.push_back(MbrPartition{e.first_lba, e.sector_count, e.type, 0, i, extended});
    if (!extended) continue;

    // The chain: each record's first entry is a logical partition relative to
    // the record, its second links to the next record relative to the start
    // of this primary extended partition.
    const std::uint64_t base = e.first_lba;
    const std::uint64_t end = base + e.sector_count;  // two 32-bit values: no overflow
    std::uint64_t current = base;
    for (std::size_t step = 0;; ++step) {
      if (step == kMaxLogicalTables) {
        out.notes.push_back(
            fmt::format("The logical partition chain passes {} records; the rest is ignored", kMaxLogicalTables));
        break;
      }
      // Tested before the read, and with an exclusive end: a partition at 2048 with 1000 sectors
      // accepts links from 2048 to 3047. The first pass tests the extended partition's own start
      // against the disk.
      if (current < base || current >= end || current >= disk_sectors) {
        out.notes.push_back(fmt::format(
            "An extended boot record link points to sector {}, outside the extended partition or the source; "
            "the logical partition chain stops there",
            current));
        break;
      }
      if (!visited.insert(current).second) {
        out.notes.push_back(
            fmt::format("The logical partition chain returns to sector {}; the loop is cut there", current));
        break;
      }
      // The buffer is reused, so after a short read the previous record's bytes would otherwise
      // still be there and could parse as a valid record.
      std::fill(sector.begin(), sector.end(), 0);
      if (auto read = source.read_at(current * sector_size, sector); !read) {
        return std::unexpected(PartitionsError{partition_errors::Read{read.error()}});
      }
      const auto ebr = MbrSector::parse(core::ByteView(sector));
      if (!ebr) {
        out.notes.push_back(
            fmt::format("Sector {} holds no extended boot record; the logical partition chain stops there", current));
        break;
      }
      // Rises together with table_lbas, so a partition's table number is also the index of its
      // record there. It keeps counting across extended partitions.
      ++table_number;
      out.table_lbas.push_back(current);
      const MbrEntry& logical = ebr->entries[0];
      if (logical.used() && !is_extended_type(logical.type)) {
        out.partitions.push_back(
            MbrPartition{current + logical.first_lba, logical.sector_count, logical.type, table_number, 0, false});
      }
      const MbrEntry& link = ebr->entries[1];
      if (!link.used() || !is_extended_type(link.type)) break;
      // Added to base, not to current: with base 1000, a link of 900 found in the record at 1500
      // leads to 1900, not 2400. The 64-bit sum cannot wrap.
      const std::uint64_t next = base + link.first_lba;
      // The link is listed before its target is checked, so a row can exist for a link that the
      // next pass refuses.
      out.partitions.push_back(MbrPartition{next, link.sector_count, link.type, table_number, 1, true});
      current = next;
    }
  }
  return out;
}

}  // namespace data_recovery::partitions
