#pragma once
// Listing one exFAT directory and walking the whole directory tree
// breadth-first from the root directory, deleted entry sets included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// A directory without a data length and with NoFatChain set is read for at
// most this many consecutive clusters: nothing else says where it ends.
inline constexpr std::uint32_t kUnsizedContiguousDirectoryClusters = 1'000;

struct DirectoryListing {
  std::vector<ExFatEntry> entries;
  // What kept part of the directory from being read (its chain ended early,
  // looped, or ran into clusters of a directory listed before); empty when it
  // was read whole.
  std::string damage;
};

// Reads one directory's bytes and decodes its entry sets. With a data length
// the clusters are those the length needs, contiguous or through the FAT;
// without one, clusters are gathered until an end-of-directory slot, an
// invalid cluster, an empty read or the end of the chain. Each cluster is read
// at most once. Each entry_offset is the true position of its slot, also in a
// fragmented directory. Fails with the errors of read_fat_chain and
// read_entry_data or with Read.
[[nodiscard]] std::expected<DirectoryListing, ExFatError> list_directory(const core::BlockSource& source,
                                                                         const ExFatBootSector& boot,
                                                                         std::uint64_t volume_offset,
                                                                         std::uint32_t first_cluster,
                                                                         std::uint64_t data_length, bool no_fat_chain);

// A directory whose contents were not (or not all) listed.
struct DamagedDirectory {
  std::optional<std::uint64_t> entry_offset;  // the directory's entry; absent for the root directory
  std::string reason;
  bool operator==(const DamagedDirectory&) const = default;
};

struct ExFatScan {
  std::vector<ExFatEntry> entries;
  std::vector<DamagedDirectory> damaged;
};

// Lists the root directory, then every live subdirectory breadth-first, as
// many as the volume holds, then the deleted directories found on the way,
// breadth-first as well. No cluster is read as part of two directories, so a
// directory cycle ends where it comes back, and a deleted directory whose
// clusters a live one took over lists nothing of them. A deleted directory is
// read as its deleted files are (read_entry_data): as far as its clusters are
// not in use by other entries now. Everything found in a deleted directory is
// deleted. Root entries have no parent; every other entry has its directory's
// entry_offset as parent. Fails only when the root directory cannot be
// listed; a subdirectory that cannot be listed, or a live one only in part,
// is named in `damaged` with the reason.
[[nodiscard]] std::expected<ExFatScan, ExFatError> scan_exfat_vfs(const core::BlockSource& source,
                                                                  const ExFatBootSector& boot,
                                                                  std::uint64_t volume_offset);

}  // namespace data_recovery::fs_exfat
