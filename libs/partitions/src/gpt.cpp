/*
 * Reads a GUID partition table and falls back to its backup copy when the primary is damaged.
 * read_gpt has read_copy load a header and its entry array; GptHeader::parse checks the header
 * before its numbers are used to place and size the array, and parse_gpt_entries decodes the array
 * once its CRC matches. Damage to one copy becomes a note on the result, whereas a failed read
 * ends the whole operation. The last functions turn GUIDs into text and type names.
 */
#include "data_recovery/partitions/gpt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "data_recovery/core/checked.hpp"
#include "data_recovery/core/text.hpp"
#include "data_recovery/partitions/crc32.hpp"

namespace data_recovery::partitions {

namespace {

namespace pe = partition_errors;

// Tools write 128 entries of 128 bytes (16 KiB); 4 MiB leaves room for any
// sane table while keeping a forged count from driving a large allocation.
constexpr std::uint64_t kMaxEntryArrayBytes = std::uint64_t{4} << 20;
// Entry sizes are 128·2^n; 4096 is already far beyond what is written.
constexpr std::uint32_t kMaxEntrySize = 4096;
// The name fills bytes 56 to 127 of an entry: 36 units of 2 bytes.
constexpr std::size_t kNameUnits = 36;

PartitionsError err(auto kind) { return PartitionsError{kind}; }

}  // namespace

// The view must be exactly one sector, since its size serves as the sector size below. The CRC is
// checked before the remaining fields are read, so later errors concern a header that is intact
// but unsuitable.
std::expected<GptHeader, PartitionsError> GptHeader::parse(core::ByteView s, std::uint64_t lba,
                                                           std::uint64_t disk_sectors) {
  if (!s.starts_with_at(0, "EFI PART")) return std::unexpected(err(pe::GptBadSignature{lba}));
  const auto header_size = s.u32(12);
  if (!header_size || *header_size < 92 || !s.has(0, *header_size)) {
    return std::unexpected(err(pe::GptBadHeaderSize{lba, header_size.value_or(0)}));
  }
  // The fixed fields: the view holds header_size >= 92 bytes.
  const auto f = s.fixed<92>(0);
  if (!f) return std::unexpected(err(pe::GptBadHeaderSize{lba, *header_size}));
  const std::uint32_t stored = f->u32<16>();
  // The CRC covers header_size bytes, not just the 92 fixed ones, and is defined with its own
  // field (bytes 16 to 19) set to zero, so it is computed on a copy.
  std::vector<std::uint8_t> copy(s.bytes().begin(), s.bytes().begin() + *header_size);
  std::fill(copy.begin() + 16, copy.begin() + 20, 0);
  const std::uint32_t computed = crc32(copy);
  if (stored != computed) return std::unexpected(err(pe::GptHeaderCrcMismatch{lba, stored, computed}));

  GptHeader h;
  h.my_lba = f->u64<24>();
  h.alternate_lba = f->u64<32>();
  h.first_usable_lba = f->u64<40>();
  h.last_usable_lba = f->u64<48>();
  h.disk_guid = f->array<56, 16>();
  h.entries_lba = f->u64<72>();
  h.entry_count = f->u32<80>();
  h.entry_size = f->u32<84>();
  h.entries_crc = f->u32<88>();
  // A header states its own position, so a copy that was written for another sector is refused
  // even though its CRC matches.
  if (h.my_lba != lba) return std::unexpected(err(pe::GptWrongLocation{lba, h.my_lba}));

  const auto bad_array = [&] { return std::unexpected(err(pe::GptBadEntryArray{lba, h.entry_count, h.entry_size})); };
  if (h.entry_size < 128 || h.entry_size > kMaxEntrySize || !std::has_single_bit(h.entry_size)) return bad_array();
  const std::uint64_t bytes = std::uint64_t{h.entry_count} * h.entry_size;  // 32 × 13 bits: no overflow
  if (bytes > kMaxEntryArrayBytes) return bad_array();
  // The array must lie inside the disk and apart from the header; the view is one sector.
  const std::uint64_t sector_size = s.size();
  // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512, so
  // an array at LBA 2 ends before LBA 34. The end is exclusive and may therefore equal
  // disk_sectors.
  const std::uint64_t array_sectors = (bytes + sector_size - 1) / sector_size;
  const auto array_end = core::checked_add(h.entries_lba, array_sectors);
  if (h.entries_lba == 0 || !array_end || *array_end > disk_sectors || (h.entries_lba <= lba && lba < *array_end)) {
    return bad_array();
  }
  return h;
}

namespace {

// A partition name from its UTF-16 units, up to the first zero; a lone
// surrogate reads as U+FFFD.
std::string entry_name(const std::array<std::uint16_t, kNameUnits>& units) {
  std::string name;
  for (std::size_t u = 0; u < kNameUnits; ++u) {
    const std::uint16_t unit = units[u];
    if (unit == 0) break;
    char32_t cp = unit;
    // A high surrogate needs a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A high surrogate in the last unit has no partner and goes to the branch for lone
    // ones.
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < kNameUnits) {
      const std::uint16_t low = units[u + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00);
        // Steps over the low half, which is already used. In the other branch the next unit is
        // kept and decoded by itself.
        ++u;
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    core::append_utf8(name, cp);
  }
  return name;
}

}  // namespace

// Keeps the order of the array. Skipped slots leave gaps in the index values, because index is the
// slot number from 0 and not the position in the result.
std::vector<GptEntry> parse_gpt_entries(core::ByteView array, const GptHeader& header) {
  std::vector<GptEntry> out;
  for (std::uint32_t i = 0; i < header.entry_count; ++i) {
    // Every entry holds at least its 128 bytes of fields (the header was checked).
    const auto whole = array.sub(std::size_t{i} * header.entry_size, header.entry_size);
    const auto e = whole ? whole->fixed<128>(0) : std::nullopt;
    if (!e) break;
    GptEntry entry;
    entry.index = i;
    entry.type = e->array<0, 16>();
    // An all-zero type GUID marks an unused slot; used ones may still follow, so the loop goes on.
    if (std::all_of(entry.type.begin(), entry.type.end(), [](std::uint8_t b) { return b == 0; })) continue;
    entry.unique = e->array<16, 16>();
    entry.first_lba = e->u64<32>();
    entry.last_lba = e->u64<40>();
    entry.attributes = e->u64<48>();
    // last_lba is inclusive, so equal values describe one sector, and only a reversed range is
    // dropped.
    if (entry.first_lba > entry.last_lba) continue;
    entry.name = entry_name(e->le_array<std::uint16_t, 56, kNameUnits>());
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Reads and checks one header and its entry array.
std::expected<Gpt, PartitionsError> read_copy(const core::BlockSource& source, std::uint32_t ss, std::uint64_t lba) {
  const std::uint64_t disk_sectors = source.size() / ss;
  // A position beyond the disk is reported as a missing header rather than as a read error, so
  // that read_gpt can still use the other copy.
  if (lba >= disk_sectors) return std::unexpected(err(pe::GptBadSignature{lba}));
  std::vector<std::uint8_t> sector(ss, 0);
  if (auto r = source.read_at(lba * ss, sector); !r) return std::unexpected(err(pe::Read{r.error()}));
  auto header = GptHeader::parse(core::ByteView(sector), lba, disk_sectors);
  if (!header) return std::unexpected(header.error());
  // parse bounded the array to 4 MiB and placed its start inside the disk.
  const std::uint64_t start = header->entries_lba * ss;
  if (start + header->entry_array_bytes() > source.size()) {
    return std::unexpected(err(pe::GptBadEntryArray{lba, header->entry_count, header->entry_size}));
  }
  std::vector<std::uint8_t> array(header->entry_array_bytes(), 0);
  if (!array.empty()) {
    if (auto r = source.read_at(start, array); !r) return std::unexpected(err(pe::Read{r.error()}));
  }
  // The CRC covers the whole array, unused slots included, and is checked before an entry is
  // decoded.
  const std::uint32_t computed = crc32(array);
  if (computed != header->entries_crc) {
    return std::unexpected(err(pe::GptEntriesCrcMismatch{lba, header->entries_crc, computed}));
  }
  Gpt gpt;
  gpt.header = *header;
  gpt.entries = parse_gpt_entries(core::ByteView(array), *header);
  return gpt;
}

// Separates failed reads, which read_gpt returns at once, from damage, for which it turns to the
// other copy.
bool is_read_error(const PartitionsError& e) { return std::holds_alternative<pe::Read>(e.kind); }

}  // namespace

// The sector size must not be zero, as it divides the source's size. Two sectors are the minimum,
// because the primary header lies at LBA 1.
std::expected<Gpt, PartitionsError> read_gpt(const core::BlockSource& source, std::uint32_t sector_size) {
  const std::uint32_t ss = sector_size;
  const std::uint64_t disk_sectors = source.size() / ss;
  if (disk_sectors < 2) return std::unexpected(err(pe::SourceTooSmall{source.size(), ss}));
  const std::uint64_t last = disk_sectors - 1;

  auto primary = read_copy(source, ss, 1);
  if (!primary && is_read_error(primary.error())) return primary;
  // An intact primary says where its backup lies, which need not be the last sector, for instance
  // after a disk image has grown. Without a primary, or with a position outside 2 to disk_sectors
  // - 1, the last sector is tried.
  const std::uint64_t backup_lba =
      primary && primary->header.alternate_lba > 1 && primary->header.alternate_lba < disk_sectors
          ? primary->header.alternate_lba
          : last;
  auto backup = read_copy(source, ss, backup_lba);
  if (!backup && is_read_error(backup.error())) return std::unexpected(backup.error());

  if (primary) {
    if (!backup) {
      primary->notes.push_back(fmt::format("The backup GPT is damaged: {}", backup.error().display()));
    } else if (backup->entries.size() != primary->entries.size()) {
      primary->notes.emplace_back("The backup GPT lists other partitions than the primary; the primary is used");
    }
    return primary;
  }
  if (backup) {
    backup->from_backup = true;
    // Put in front so that the reason for using the backup comes first among the notes.
    backup->notes.insert(backup->notes.begin(),
                         fmt::format("The primary GPT is damaged ({}); the backup GPT at LBA {} is used",
                                     primary.error().display(), backup_lba));
    return backup;
  }
  // With both copies unusable the primary's error is the one reported.
  return std::unexpected(primary.error());
}

// The first three fields are stored little-endian and the rest in byte order, so the leading bytes
// 28 73 2A C1 print as C12A7328.
std::string guid_text(const Guid& g) {
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g[3],
      g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// The comparison is on text, so GUIDs in the table must be upper case, as guid_text writes them.
// An unlisted type is answered with its GUID.
std::string gpt_type_name(const Guid& type) {
  struct Known {
    const char* guid;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
      {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
      {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
  };
  std::string text = guid_text(type);
  for (const auto& k : kKnown) {
    if (text == k.guid) return k.name;
  }
  return text;
}

}  // namespace data_recovery::partitions
