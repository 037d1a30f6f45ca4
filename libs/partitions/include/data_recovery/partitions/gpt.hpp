#pragma once
// The GUID partition table (UEFI specification, chapter 5): the header at LBA 1
// with its backup at the disk's last LBA, each with a CRC32 over itself and
// over its entry array.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/partitions/error.hpp"

namespace data_recovery::partitions {

using Guid = std::array<std::uint8_t, 16>;

// Header fields: "EFI PART" 0, revision 8, header size 12, header CRC32 16,
// my LBA 24, alternate LBA 32, first usable 40, last usable 48, disk GUID 56,
// entry array LBA 72, entry count 80, entry size 84, entry array CRC32 88.
struct GptHeader {
  std::uint64_t my_lba = 0;
  std::uint64_t alternate_lba = 0;
  std::uint64_t first_usable_lba = 0;
  std::uint64_t last_usable_lba = 0;
  Guid disk_guid{};
  std::uint64_t entries_lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
  std::uint32_t entries_crc = 0;

  // Validates the signature, the size, the CRC32, the stated position against
  // `lba` and the entry array's shape and place on a disk of `disk_sectors`;
  // fails with the first check that does not hold.
  [[nodiscard]] static std::expected<GptHeader, PartitionsError> parse(core::ByteView sector, std::uint64_t lba,
                                                                       std::uint64_t disk_sectors);
  // Bytes of the entry array (bounded by parse).
  [[nodiscard]] std::size_t entry_array_bytes() const { return std::size_t{entry_count} * entry_size; }
};

// Entry fields: type GUID 0, unique GUID 16, first LBA 32, last LBA 40,
// attributes 48, name 56 (36 UTF-16LE units).
struct GptEntry {
  std::uint32_t index = 0;  // the entry's place in the array, from 0
  Guid type{};
  Guid unique{};
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::uint64_t attributes = 0;
  std::string name;  // UTF-8; units that do not decode become U+FFFD
};

// Lists the used entries of an array (type GUID not all zero, first <= last).
[[nodiscard]] std::vector<GptEntry> parse_gpt_entries(core::ByteView array, const GptHeader& header);

struct Gpt {
  GptHeader header;
  std::vector<GptEntry> entries;
  bool from_backup = false;        // the primary was damaged and the backup was used
  std::vector<std::string> notes;  // damage seen on either copy
};

// Reads the primary header at LBA 1 and its entries; when either fails its
// checks, reads the backup (at the primary's alternate LBA when that header
// was sound, else at the last LBA) and says so in a note. Fails with the
// primary's error when neither copy holds.
[[nodiscard]] std::expected<Gpt, PartitionsError> read_gpt(const core::BlockSource& source, std::uint32_t sector_size);

// GUID in its registry form, upper-case: 01234567-89AB-CDEF-0123-456789ABCDEF.
[[nodiscard]] std::string guid_text(const Guid& guid);
// A well-known partition type's name ("Microsoft basic data"), else the GUID text.
[[nodiscard]] std::string gpt_type_name(const Guid& type);

}  // namespace data_recovery::partitions
