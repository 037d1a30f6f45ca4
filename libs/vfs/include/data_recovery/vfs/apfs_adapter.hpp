#pragma once
// Maps the APFS inspector's directory records into the virtual file tree.

#include <span>

#include "data_recovery/fs_apfs/scan.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::vfs {

// Builds the tree with each entry's object id as its id; the parent id names the
// parent when it is above 1 and not the entry's own id, else the entry is
// top-level. Directories carry no size. Never fails.
[[nodiscard]] VfsTree tree_from_apfs_entries(std::span<const fs_apfs::ApfsEntry> entries);

}  // namespace data_recovery::vfs
