#pragma once
// The whole-container scan: every listed volume's B-tree walked, its directory
// and size records turned into entries. Best effort; it never fails.

#include <cstdint>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_apfs/apfs_error.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"

namespace data_recovery::fs_apfs {

// Record types, from the top 4 bits of the key's u32 at offset 8.
inline constexpr std::uint32_t kSizeRecordType = 2;
inline constexpr std::uint32_t kDirectoryRecordType = 3;
// Kind byte of a directory record's value that marks a directory.
inline constexpr std::uint8_t kDirectoryKind = 4;

// The allocation status of an entry; the scan only ever sees allocated ones.
enum class ApfsEntryStatus : std::uint8_t { Allocated = 0, Deleted = 1, Orphan = 2 };

// One directory record of a volume.
struct ApfsEntry {
  std::string name;  // the record's name, invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;
  std::uint64_t object_id = 0;
  std::uint64_t parent_id = 0;
  ApfsEntryStatus status = ApfsEntryStatus::Allocated;
  bool is_directory = false;
  bool operator==(const ApfsEntry&) const = default;
};

// Scans every volume in `superblock.fs_oids`, in order, and returns their
// directory records one volume after another. Volumes that cannot be read or
// verified, and roots that cannot be walked, are skipped; never fails. Each
// volume superblock is read and each node walked once per scan: a volume listed
// again, or a tree (or part of one) shared with an earlier volume, adds nothing
// the second time, so the work and the entries are bounded by the source.
// With `damage` given, every volume superblock that could not be read or whose
// check value does not match, and every B-tree node that could not be read, is
// named there by its error, which carries the object's place, in the order
// met. Empty slots of the volume list, and listed ids that lie past the source
// or on a block holding no volume superblock, name nothing and are not damage.
[[nodiscard]] std::vector<ApfsEntry> scan_apfs_vfs(const core::BlockSource& source,
                                                   const ApfsContainerSuperblock& superblock,
                                                   std::uint64_t container_offset,
                                                   std::vector<ApfsError>* damage = nullptr);

}  // namespace data_recovery::fs_apfs
