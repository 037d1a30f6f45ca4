#pragma once
// The search for volumes that no partition table points to: NTFS boot sectors
// and their backups in the volume's last sector, exFAT boot regions (with
// their checksum) and their backups 12 sectors on, FAT boot sectors (FAT32
// with its backup), and APFS container superblocks (with their Fletcher-64).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/boot_sectors.hpp"
#include "data_recovery/partitions/error.hpp"
#include "data_recovery/partitions/partition_table.hpp"

namespace data_recovery::partitions {

struct LostVolume {
  std::uint64_t start = 0;              // bytes from the start of the source
  std::optional<std::uint64_t> length;  // bytes, when the volume states its size
  FileSystem filesystem = FileSystem::Unknown;
  std::string evidence;                 // "primary boot sector", "backup boot sector", ...
  std::optional<std::size_t> overlaps;  // the table partition it overlaps, counted from 1
  bool same_start = false;              // that partition starts where the volume starts
};

struct DeepSearchOptions {
  // Look at every sector rather than at every 1 MiB and the classic cylinder
  // boundaries (255 heads × 63 sectors, and a track after each).
  bool every_sector = false;
  std::uint32_t sector_size = 512;
  // Asked before each read of the search (a read covers at most 4 MiB); once
  // it answers true the search ends there and gives what it found before.
  std::function<bool()> stop_requested = {};
};

// What a search found, and how far it came: `searched` is the source's size
// unless the search was stopped.
struct LostVolumeSearch {
  std::vector<LostVolume> volumes;
  std::uint64_t searched = 0;
  bool stopped = false;
};

// Observes the search: bytes covered so far and the total. It never changes a result.
using SearchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Searches the whole source; a backup copy is reported as a volume only where
// its primary was not found. Results are sorted by start and marked against
// `table`. A stopped search reports the volumes whose evidence it read before it
// stopped. Fails only when a read fails.
[[nodiscard]] std::expected<LostVolumeSearch, PartitionsError> find_lost_volumes(const core::BlockSource& source,
                                                                                 const PartitionTable& table,
                                                                                 const DeepSearchOptions& options,
                                                                                 const SearchProgress& progress = {});

}  // namespace data_recovery::partitions
