/*
 * Copies exFAT entries one by one into VfsEntry values, in input order, and leaves linking and
 * sorting to VfsTree::build.
 */
#include "data_recovery/vfs/exfat_adapter.hpp"

namespace data_recovery::vfs {

VfsTree tree_from_exfat_entries(std::span<const fs_exfat::ExFatEntry> entries) {
  std::vector<VfsEntry> mapped;
  mapped.reserve(entries.size());
  for (const auto& e : entries) {
    VfsEntry v;
    v.id = e.entry_offset;
    // Passed on unchecked: build makes an entry with a missing, own or cyclic parent an orphan.
    v.parent = e.parent;
    v.name = e.name;
    v.kind = e.is_directory ? VfsEntryKind::Directory : VfsEntryKind::File;
    v.status = e.is_deleted ? VfsEntryStatus::Deleted : VfsEntryStatus::Allocated;
    if (!e.is_directory) v.size = e.data_length;
    // The changed time is not set, so it reads as none.
    v.created = e.created;
    v.modified = e.modified;
    v.accessed = e.accessed;
    v.origin = origin::ExFat{e.entry_offset, e.first_cluster};
    mapped.push_back(std::move(v));
  }
  return VfsTree::build(std::move(mapped));
}

}  // namespace data_recovery::vfs
