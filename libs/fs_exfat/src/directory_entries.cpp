#include "data_recovery/fs_exfat/directory_entries.hpp"

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/core/text.hpp"

namespace data_recovery::fs_exfat {

namespace {

constexpr std::uint8_t kEndOfDirectory = 0x00;
constexpr std::uint8_t kFileEntry = 0x85;
constexpr std::uint8_t kDeletedFileEntry = 0x05;
constexpr std::uint8_t kStreamExtension = 0xC0;
constexpr std::uint8_t kFileName = 0xC1;
// Bit 7 of a type is the InUse flag; deleted secondaries have it clear.
constexpr std::uint8_t kInUse = 0x80;
constexpr std::uint8_t kDirectoryAttribute = 0x10;
constexpr std::uint8_t kNoFatChainFlag = 0x02;
constexpr std::size_t kNameUnitsPerSlot = 15;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string decode_utf16(const std::vector<std::uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      core::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      core::append_utf8(out, 0xFFFD);
    } else {
      core::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::vector<ExFatEntry> parse_directory_entries(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  const core::ByteView view(bytes);
  std::vector<ExFatEntry> entries;
  std::size_t p = 0;
  while (const auto primary = view.fixed<kDirectorySlotSize>(p)) {
    const std::uint8_t type = primary->u8<0>();
    if (type == kEndOfDirectory) break;
    if (type != kFileEntry && type != kDeletedFileEntry) {
      p += kDirectorySlotSize;
      continue;
    }
    const std::size_t secondary_count = primary->u8<1>();
    // At most 256 slots of 32 bytes past p, which lies inside the view.
    const std::size_t set_size = kDirectorySlotSize * (1 + secondary_count);
    if (!view.has(p, set_size)) break;  // a truncated set ends the parse
    const auto stream = view.fixed<kDirectorySlotSize>(p + kDirectorySlotSize);
    if (!stream) break;  // no slot for the stream extension
    if ((stream->u8<0>() | kInUse) != kStreamExtension) {
      p += set_size;
      continue;
    }
    const auto entry_offset = core::checked_add<std::uint64_t>(base, p);
    if (!entry_offset) break;

    ExFatEntry entry;
    entry.entry_offset = *entry_offset;
    entry.is_deleted = type == kDeletedFileEntry;
    entry.is_directory = (primary->u8<4>() & kDirectoryAttribute) != 0;
    entry.created = primary->u32<8>();
    entry.modified = primary->u32<12>();
    entry.accessed = primary->u32<16>();
    entry.no_fat_chain = (stream->u8<1>() & kNoFatChainFlag) != 0;
    const std::size_t name_length = stream->u8<3>();
    entry.first_cluster = stream->u32<20>();
    entry.data_length = stream->u64<24>();

    std::vector<std::uint16_t> units;
    for (std::size_t k = 2; k <= secondary_count; ++k) {
      // Inside the set checked above; a slot that were not would end the names.
      const auto slot = view.fixed<kDirectorySlotSize>(p + kDirectorySlotSize * k);
      if (!slot) break;
      if ((slot->u8<0>() | kInUse) != kFileName) continue;
      for (const std::uint16_t unit : slot->le_array<std::uint16_t, 2, kNameUnitsPerSlot>()) {
        // Zero units are dropped wherever they stand.
        if (unit != 0) units.push_back(unit);
      }
    }
    if (name_length < units.size()) units.resize(name_length);
    entry.name = decode_utf16(units);
    entries.push_back(std::move(entry));
    p += set_size;
  }
  return entries;
}

}  // namespace data_recovery::fs_exfat
