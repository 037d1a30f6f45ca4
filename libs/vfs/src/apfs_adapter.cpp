#include "data_recovery/vfs/apfs_adapter.hpp"

namespace data_recovery::vfs {

namespace {

// Object ids 0 and 1 name no directory of their own: 1 is the parent of a
// volume's root, so records under it (or under 0) are top-level.
constexpr std::uint64_t kTopLevelParentMax = 1;

VfsEntryStatus status_of(fs_apfs::ApfsEntryStatus status) {
  switch (status) {
    case fs_apfs::ApfsEntryStatus::Allocated:
      return VfsEntryStatus::Allocated;
    case fs_apfs::ApfsEntryStatus::Deleted:
      return VfsEntryStatus::Deleted;
    case fs_apfs::ApfsEntryStatus::Orphan:
      return VfsEntryStatus::Orphan;
  }
  return VfsEntryStatus::Orphan;
}

}  // namespace

VfsTree tree_from_apfs_entries(std::span<const fs_apfs::ApfsEntry> entries) {
  std::vector<VfsEntry> out;
  out.reserve(entries.size());
  for (const fs_apfs::ApfsEntry& e : entries) {
    VfsEntry v;
    v.id = e.object_id;
    if (e.parent_id > kTopLevelParentMax && e.parent_id != e.object_id) v.parent = e.parent_id;
    v.name = e.name;
    v.kind = e.is_directory ? VfsEntryKind::Directory : VfsEntryKind::File;
    v.status = status_of(e.status);
    if (!e.is_directory) v.size = e.size;
    v.origin = origin::Apfs{e.object_id};
    out.push_back(std::move(v));
  }
  return VfsTree::build(std::move(out));
}

}  // namespace data_recovery::vfs
