#pragma once
// The DOS partition table (MBR) and the chain of extended boot records that
// holds the logical partitions.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/partitions/error.hpp"

namespace data_recovery::partitions {

// One 16-byte entry at 446 + 16·i: status, CHS start, type, CHS end, LBA start, sector count.
struct MbrEntry {
  std::uint8_t status = 0;
  std::uint8_t type = 0;
  std::uint32_t first_lba = 0;
  std::uint32_t sector_count = 0;

  // Entries of type 0, or with a start or a length of 0, describe nothing.
  [[nodiscard]] bool used() const { return type != 0 && first_lba != 0 && sector_count != 0; }
};

// A sector holding a DOS table: 0xAA55 at 510 and four entries whose status
// bytes are 0x00 or 0x80 (a volume boot sector's code fails that test).
struct MbrSector {
  std::array<MbrEntry, 4> entries{};

  // Recognises a table sector; nothing when the signature or a status byte is wrong.
  [[nodiscard]] static std::optional<MbrSector> parse(core::ByteView sector);
};

// 0x05, 0x0F and 0x85 link to an extended boot record.
[[nodiscard]] bool is_extended_type(std::uint8_t type);
// The type's description as sleuthkit's mmls prints it, with the code: "NTFS / exFAT (0x07)".
[[nodiscard]] std::string mbr_type_name(std::uint8_t type);

struct MbrPartition {
  std::uint64_t first_lba = 0;
  std::uint64_t sector_count = 0;
  std::uint8_t type = 0;
  std::uint32_t table = 0;  // 0 for the MBR, k for the k-th extended boot record
  std::uint32_t entry = 0;  // the entry's index in its table
  bool extended = false;    // a link to extended boot records, not a volume
};

struct MbrLayout {
  std::vector<MbrPartition> partitions;   // in table order, links included
  std::vector<std::uint64_t> table_lbas;  // the MBR (0) and each extended boot record
  std::vector<std::string> notes;         // why a chain stopped early
};

// Walks the primary table and every extended chain. A chain stops (with a
// note) at a record that is unreadable, not a table, outside its extended
// partition or already visited; fails only when reading a record fails.
[[nodiscard]] std::expected<MbrLayout, PartitionsError> read_mbr_layout(const core::BlockSource& source,
                                                                        std::uint32_t sector_size,
                                                                        const MbrSector& mbr);

}  // namespace data_recovery::partitions
