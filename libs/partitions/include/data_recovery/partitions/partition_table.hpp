#pragma once
// The list of volumes on a disk: what its partition table (GPT, DOS/MBR with
// logical partitions, hybrid) says, each partition's detected file system, the
// table's own sectors and the unallocated gaps between them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/partitions/boot_sectors.hpp"
#include "data_recovery/partitions/error.hpp"

namespace data_recovery::partitions {

enum class Scheme { None, Mbr, Gpt };

// "none", "mbr" or "gpt".
[[nodiscard]] std::string_view scheme_name(Scheme scheme);

struct Partition {
  std::string slot;  // "000:001" (table:entry) for DOS tables, "002" (entry) for GPT, "-" for a bare volume
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
  std::string type;  // "NTFS / exFAT (0x07)", "Microsoft basic data", a GUID, or "whole source"
  std::string name;  // the GPT name; empty elsewhere
  FileSystem filesystem = FileSystem::Unknown;
};

enum class RowKind { Meta, Partition, Unallocated };

// One line of the disk layout, sorted by start.
struct LayoutRow {
  RowKind kind = RowKind::Meta;
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
  std::string description;
  std::optional<std::size_t> partition;  // index into partitions, for Partition rows
};

struct PartitionTable {
  Scheme scheme = Scheme::None;
  std::uint32_t sector_size = 512;
  std::uint64_t disk_sectors = 0;
  std::vector<Partition> partitions;  // volumes only (no extended links), sorted by start
  std::vector<LayoutRow> layout;      // table sectors, partitions, extended links and gaps
  std::vector<std::string> notes;     // damage and disagreements that did not stop the listing

  // Byte positions saturate at 2^64 - 1 for a forged sector number that passes the 64-bit range.
  [[nodiscard]] std::uint64_t byte_offset(const Partition& p) const {
    return core::checked_mul<std::uint64_t>(p.first_sector, sector_size).value_or(UINT64_MAX);
  }
  [[nodiscard]] std::uint64_t byte_length(const Partition& p) const {
    return core::checked_mul<std::uint64_t>(p.sector_count, sector_size).value_or(UINT64_MAX);
  }
  [[nodiscard]] std::uint64_t byte_end(const Partition& p) const {
    return core::checked_add(byte_offset(p), byte_length(p)).value_or(UINT64_MAX);
  }
};

// Reads the partition table of a whole disk. `sector_size` 0 detects it (a GPT
// header at 4096 and none at 512 means 4096-byte sectors; else 512). A valid
// GPT wins over the MBR; a hybrid MBR's disagreement is a note. Without any
// table, a file system at offset 0 is listed as the one volume. Fails only
// when a read fails, the source is shorter than a sector, or the sector size
// is neither 512 nor 4096.
[[nodiscard]] std::expected<PartitionTable, PartitionsError> read_partition_table(const core::BlockSource& source,
                                                                                  std::uint32_t sector_size = 0);

// Picks the n-th partition of the list, counted from 1; fails with
// NoSuchPartition when there is none.
[[nodiscard]] std::expected<Partition, PartitionsError> partition_number(const PartitionTable& table, std::uint64_t n);

}  // namespace data_recovery::partitions
